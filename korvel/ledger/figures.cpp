/*
 * Turns ledger records into a production line's figures and writes them out as JSON or CSV.
 * ResultOf reduces one record to a Result or rejects it, Compute folds the results in a single
 * pass into counts for the line, its stations and its sockets, and the two writers render the
 * finished Figures. Compute depends on the order of its input, because a board's first result
 * decides its first-pass count. Groups hold counts only; the ratios are worked out when written,
 * by the same functions for both formats, as shares of 1 in JSON and as percentages in CSV.
 */
#include "ledger/figures.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "ledger/records.h"

namespace ledger {

namespace {

// No board's result: the station did not write it, or the operator stopped it.
const std::set<std::string> kNoResult = {"not-started", "not-served", "already-upgraded", "interrupted"};
// A record with another procedure, or with none, is not counted as a board's result.
const std::set<std::string> kProcedures = {"firmware", "debug-module", "firmware+debug-module"};

// A missing key and a value that is not a string both give "", so callers have one case to test.
std::string StringField(const nlohmann::json& r, const char* key)
{
    const auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps results equal to passed plus failed in each group. Boards are counted apart, in Compute.
void Count(Group& group, bool passed)
{
    ++group.results;
    if (passed) {
        ++group.passed;
    } else {
        ++group.failed;
    }
}

nlohmann::json GroupJson(const Group& g)
{
    return {{"station", g.station},         {"socket", g.socket},    {"results", g.results},
            {"passed", g.passed},           {"failed", g.failed},    {"boards", g.boards},
            {"firstPassed", g.firstPassed}, {"yield", PassYield(g)}, {"firstPassYield", FirstPassYield(g)}};
}

// Takes a share of 1 and gives one decimal: 23 of 24 is 0.9583 and becomes "95.8".
std::string Percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", share * 100);
    return text;
}

}  // namespace

// IsRecordTime has to come first, because the fields are then cut out at fixed positions.
std::optional<std::int64_t> ParseUtc(const std::string& text)
{
    if (!IsRecordTime(text)) return std::nullopt;
    const auto n = [&text](std::size_t at, std::size_t length) { return std::stoll(text.substr(at, length)); };
    std::int64_t y = n(0, 4);
    const std::int64_t m = n(5, 2);
    const std::int64_t d = n(8, 2);
    // Days from the civil date (proleptic Gregorian).
    y -= m <= 2 ? 1 : 0;
    // The Gregorian calendar repeats every 400 years, or 146097 days. January and February were
    // moved to the year before, so 1970-01-01 is in year 1969: era 4, year 369 of that era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days since 1 March, which puts the leap day at the end of the year where it shifts no other
    // month. January is month 10 from March: (153 * 10 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 to 1970-01-01. For that date doe is 134685 + 92 - 3 + 306 = 135080, and 4
    // * 146097 + 135080 - 719468 = 0.
    const std::int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + n(11, 2) * 3600 + n(14, 2) * 60 + n(17, 2);
}

std::optional<Result> ResultOf(const nlohmann::json& record, const std::string& station)
{
    if (!record.is_object()) return std::nullopt;
    const auto outcome = record.find("outcome");
    if (outcome == record.end() || !outcome->is_object()) return std::nullopt;
    Result result;
    result.outcome = StringField(*outcome, "name");
    // An outcome without a name is rejected along with the listed ones, so each failure Compute
    // counts has a reason to stand under.
    if (result.outcome.empty() || kNoResult.count(result.outcome)) return std::nullopt;
    if (!kProcedures.count(StringField(record, "procedure"))) return std::nullopt;
    result.text = StringField(*outcome, "text");
    result.id = StringField(record, "id");
    result.time = StringField(record, "time");
    result.station = station;
    if (const auto it = record.find("station"); it != record.end() && it->is_object()) {
        // The record's own station name wins over the caller's, unless it is empty.
        if (const std::string name = StringField(*it, "name"); !name.empty()) result.station = name;
    }
    result.socket = StringField(record, "socket");
    if (result.socket.empty()) result.socket = StringField(record, "port");
    result.board = StringField(record, "firmwareSerial");
    // With neither serial number the board stays "", and Compute then takes each such result as a
    // board of its own.
    if (result.board.empty()) result.board = StringField(record, "serial");
    return result;
}

double PassYield(const Group& group) { return group.results ? static_cast<double>(group.passed) / group.results : 0; }

// Divides by the boards first tried here, not by the results. A board that fails and then passes
// on the same socket gives a yield of 1/2 but a first-pass yield of 0/1.
double FirstPassYield(const Group& group)
{
    return group.boards ? static_cast<double>(group.firstPassed) / group.boards : 0;
}

// If a board fails on socket A and then passes on socket B of the same station, the line and the
// station get 2 results, 1 passed, 1 board and 0 first passed. Socket B gets 1 result, 1 passed
// and no board, since the board was first tried on A.
Figures Compute(const std::vector<Result>& results)
{
    Figures figures;
    // Maps give the stations and sockets their name order, and references to their elements stay
    // valid while others are added.
    std::map<std::string, Group> stations;
    std::map<std::pair<std::string, std::string>, Group> sockets;
    std::map<std::string, int> reasons;
    std::map<std::string, int> hours;
    std::set<std::string> boardsSeen;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    for (const Result& r : results) {
        const bool passed = r.outcome == "success";
        Group& station = stations[r.station];
        station.station = r.station;
        // The key includes the station, so sockets of the same name at two stations stay apart.
        Group& socket = sockets[{r.station, r.socket}];
        socket.station = r.station;
        socket.socket = r.socket;
        for (Group* g : {&figures.line, &station, &socket}) Count(*g, passed);
        // The board's first result on the line: where it was first tried.
        if (r.board.empty() || boardsSeen.insert(r.board).second) {
            for (Group* g : {&figures.line, &station, &socket}) {
                ++g->boards;
                if (passed) ++g->firstPassed;
            }
        }
        if (!passed) ++reasons[r.outcome];
        if (const std::optional<std::int64_t> at = ParseUtc(r.time)) {
            // The first 13 characters are the date and hour, "2027-01-04T10". In this form text
            // order is time order, so the map keeps the hours in sequence.
            ++hours[r.time.substr(0, 13)];
            if (!first || *at < *first) {
                first = at;
                figures.first = r.time;
            }
            if (!last || *at > *last) {
                last = at;
                figures.last = r.time;
            }
        }
    }
    for (auto& [name, g] : stations) figures.stations.push_back(g);
    for (auto& [key, g] : sockets) figures.sockets.push_back(g);
    figures.reasons.assign(reasons.begin(), reasons.end());
    // The reasons arrive in name order from the map, and a stable sort keeps that order among
    // equal counts, so the same records give the same list each time.
    std::stable_sort(figures.reasons.begin(), figures.reasons.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    figures.hours.assign(hours.begin(), hours.end());
    // N results over the N - 1 gaps between them.
    if (first && last && *last > *first && figures.line.results > 1) {
        // Three results with 1800 s between the first and the last give 2 * 3600 / 1800 = 4 boards
        // per hour.
        figures.boardsPerHour = (figures.line.results - 1) * 3600.0 / static_cast<double>(*last - *first);
    }
    return figures;
}

nlohmann::json FiguresJson(const Figures& figures)
{
    nlohmann::json stations = nlohmann::json::array();
    for (const Group& g : figures.stations) stations.push_back(GroupJson(g));
    nlohmann::json sockets = nlohmann::json::array();
    for (const Group& g : figures.sockets) sockets.push_back(GroupJson(g));
    nlohmann::json reasons = nlohmann::json::array();
    // Running share of the failures, which needs the reasons sorted by count. Counts of 6, 2 and 2
    // give 0.6, 0.8 and 1.0; the last is 1 because Compute adds to a reason each time it adds to
    // the line's failures.
    int cumulative = 0;
    for (const auto& [outcome, count] : figures.reasons) {
        cumulative += count;
        reasons.push_back(
            {{"outcome", outcome},
             {"count", count},
             {"cumulative", figures.line.failed ? static_cast<double>(cumulative) / figures.line.failed : 0}});
    }
    nlohmann::json hours = nlohmann::json::array();
    for (const auto& [hour, count] : figures.hours) hours.push_back({{"hour", hour}, {"results", count}});
    return {{"line", GroupJson(figures.line)},
            {"stations", stations},
            {"sockets", sockets},
            {"reasons", reasons},
            {"hours", hours},
            {"first", figures.first},
            {"last", figures.last},
            {"boardsPerHour", figures.boardsPerHour}};
}

// The apostrophe goes in before the quoting, so that it ends up inside the quotes: =1,2 becomes
// "'=1,2".
std::string CsvField(const std::string& text)
{
    std::string field = text;
    if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                           field[0] == '\t' || field[0] == '\r')) {
        field = "'" + field;
    }
    if (field.find_first_of(",\"\n\r") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        // A quote inside a quoted field is doubled, so 5" becomes "5""".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FiguresCsv(const Figures& figures)
{
    std::string csv = "table,station,socket,results,passed,failed,yield %,boards,first passed,first-pass yield %\n";
    const auto row = [&csv](const char* table, const Group& g) {
        csv += std::string(table) + "," + CsvField(g.station) + "," + CsvField(g.socket) + "," +
               std::to_string(g.results) + "," + std::to_string(g.passed) + "," + std::to_string(g.failed) + "," +
               Percent(PassYield(g)) + "," + std::to_string(g.boards) + "," + std::to_string(g.firstPassed) + "," +
               Percent(FirstPassYield(g)) + "\n";
    };
    // The line's group has no station or socket name, so those two columns stay empty in its row.
    row("line", figures.line);
    for (const Group& g : figures.stations) row("station", g);
    for (const Group& g : figures.sockets) row("socket", g);
    csv += "\ntable,hour (UTC),results\n";
    // The hour needs no CsvField: Compute cuts it from a time that ParseUtc accepted. Outcomes
    // below are free text from the records and do go through it.
    for (const auto& [hour, count] : figures.hours) csv += "hour," + hour + "," + std::to_string(count) + "\n";
    csv += "\ntable,outcome,failures\n";
    for (const auto& [outcome, count] : figures.reasons) {
        csv += "reason," + CsvField(outcome) + "," + std::to_string(count) + "\n";
    }
    return csv;
}

}  // namespace ledger
