#include "station/station_view.h"

namespace station {

namespace {

const char* StateName(Tile::State state)
{
    switch (state) {
    case Tile::State::Waiting: return "waiting";
    case Tile::State::Working: return "working";
    case Tile::State::Passed: return "passed";
    case Tile::State::Failed: return "failed";
    }
    return "waiting";
}

}  // namespace

nlohmann::json ViewJson(const StationView& view)
{
    nlohmann::json tiles = nlohmann::json::array();
    for (const Tile& tile : view.tiles) {
        nlohmann::json t = {{"port", tile.port},
                            {"name", tile.name},
                            {"serial", tile.serial},
                            {"state", StateName(tile.state)},
                            {"alarm", tile.alarm}};
        if (tile.state == Tile::State::Working) {
            t["doing"] = tile.doing;
            t["bytes"] = tile.bytes;
            t["total"] = tile.total;
        }
        if (tile.state == Tile::State::Passed || tile.state == Tile::State::Failed) {
            t["outcome"] = korvel::Name(tile.outcome);
            t["reason"] = tile.reason;
        }
        tiles.push_back(t);
    }
    nlohmann::json failures = nlohmann::json::array();
    for (const Failure& failure : view.lastFailures) {
        failures.push_back({{"port", failure.port},
                            {"serial", failure.serial},
                            {"time", failure.time},
                            {"outcome", korvel::Name(failure.outcome)},
                            {"reason", failure.reason}});
    }
    return {{"tiles", tiles},
            {"seen", view.seen},
            {"passed", view.passed},
            {"failed", view.failed},
            {"working", view.working},
            {"waiting", view.waiting},
            {"yield", view.yield},
            {"boardsPerHour", view.boardsPerHour},
            {"lastBoard", view.lastBoard},
            {"lastFailures", failures}};
}

}  // namespace station
