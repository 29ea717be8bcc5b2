/*
 * Turns a StationView snapshot into text: JSON for an outside watcher, a short phrase on the
 * ledger's state, and a line broken to a terminal's width. ViewJson takes its state names from
 * StateName and its ledger phrase, in English, from LedgerText; Wrap measures its words with
 * Columns. The functions keep no state between calls and work only from their arguments.
 */
#include "station/station_view.h"

#include <algorithm>

#include "platform/utf8.h"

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
    // Reached only by a value outside the enumerators; with no default above, a compiler can warn
    // when a new state is not handled.
    return "waiting";
}

}  // namespace

std::string LedgerText(const StationView& view, bool chinese)
{
    const StationView::Ledger& l = view.ledger;
    if (!l.used) return {};
    // Keeps the time of day from a stamp laid out as YYYY-MM-DDTHH:MM:SS, eight characters from
    // offset 11; a shorter text is shown whole.
    const std::string since = l.since.size() >= 19 ? l.since.substr(11, 8) : l.since;
    const std::string why = l.why.size() > 80 ? l.why.substr(0, 77) + "..." : l.why;
    // Unreachable is tested first, so a refusal shows only while the ledger is connected.
    std::string text =
        !l.connected ? (chinese ? "账本不可达，自 " : "ledger unreachable since ") + since + " UTC"
        : l.refused ? (chinese ? "账本不接受记录（" : "ledger refuses the records (") + why + (chinese ? "）" : ")")
                    : std::string(chinese ? "账本已连接" : "ledger connected");
    // The backlog follows any of the three states, a connected ledger included; zero adds nothing.
    if (l.waiting > 0) {
        text += (chinese ? "；" : "; ") + std::to_string(l.waiting) +
                (chinese          ? " 条记录等待上传"
                 : l.waiting == 1 ? " record waiting"
                                  : " records waiting");
    }
    return text;
}

nlohmann::json ViewJson(const StationView& view)
{
    nlohmann::json tiles = nlohmann::json::array();
    for (const Tile& tile : view.tiles) {
        nlohmann::json t = {{"port", tile.port},
                            {"name", tile.name},
                            {"serial", tile.serial},
                            {"state", StateName(tile.state)},
                            {"alarm", tile.alarm}};
        // These keys exist only on a working tile, so a reader must test for them before use.
        if (tile.state == Tile::State::Working) {
            t["doing"] = tile.doing;
            t["bytes"] = tile.bytes;
            t["total"] = tile.total;
        }
        if (tile.state == Tile::State::Passed || tile.state == Tile::State::Failed) {
            t["outcome"] = korvel::Name(tile.outcome);
            t["reason"] = tile.reason;
            if (!tile.detail.empty()) t["detail"] = tile.detail;
        }
        // A waiting tile has the key only when there is a reason; a passed or failed one has it
        // even when empty.
        if (tile.state == Tile::State::Waiting && !tile.reason.empty()) t["reason"] = tile.reason;
        if (!tile.heldBy.empty()) t["heldBy"] = tile.heldBy;
        if (tile.ledgerAway) t["ledgerAway"] = true;
        tiles.push_back(t);
    }
    nlohmann::json failures = nlohmann::json::array();
    for (const Failure& failure : view.lastFailures) {
        failures.push_back({{"port", failure.port},
                            {"serial", failure.serial},
                            {"time", failure.time},
                            {"outcome", korvel::Name(failure.outcome)},
                            {"reason", failure.reason}});
        if (!failure.detail.empty()) failures.back()["detail"] = failure.detail;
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
            {"lastFailures", failures},
            {"ledger", LedgerText(view, false)}};
}

namespace {

// The columns a UTF-8 text takes on a terminal: the wide scripts (CJK and
// their punctuation, Hangul, full-width forms) take two.
std::size_t Columns(const std::string& text, std::size_t from, std::size_t to)
{
    std::size_t n = 0;
    for (std::size_t i = from; i < to;) {
        char32_t point = 0;
        // Steps over at least one byte, since a length of 0 would keep the loop at the same place
        // forever.
        const std::size_t length = std::max<std::size_t>(1, plat::DecodeUtf8(text, i, point));
        const bool wide = (point >= 0x1100 && point <= 0x115F) || (point >= 0x2E80 && point <= 0xA4CF) ||
                          (point >= 0xAC00 && point <= 0xD7A3) || (point >= 0xF900 && point <= 0xFAFF) ||
                          (point >= 0xFE30 && point <= 0xFE4F) || (point >= 0xFF00 && point <= 0xFF60) ||
                          (point >= 0xFFE0 && point <= 0xFFE6) || point >= 0x20000;
        n += wide ? 2 : 1;
        i += length;
    }
    return n;
}

}  // namespace

std::string Wrap(const std::string& line, int columns)
{
    constexpr std::size_t kIndent = 5;
    // Widths of 20 or less, zero and negatives included, return here, before the cast to an
    // unsigned type below.
    if (columns <= static_cast<int>(kIndent) * 4 || line.find('\n') != std::string::npos) return line;
    const std::size_t width = static_cast<std::size_t>(columns);
    std::string out;
    std::size_t used = 0;  // characters on the current terminal line
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t space = line.find(' ', at);
        const std::size_t end = space == std::string::npos ? line.size() : space;
        const std::size_t word = Columns(line, at, end);
        // The 1 is the joining space: at width 30 with 25 used, a word of 4 fits exactly and one
        // of 5 breaks. Nothing breaks before the first word.
        if (used > 0 && used + 1 + word > width) {
            out.append(1, '\n').append(kIndent, ' ');
            used = kIndent;
        } else if (at > 0) {
            // Tests the position, not the columns used, so that a leading space and runs of spaces
            // within a line survive as empty words.
            out += ' ';
            ++used;
        }
        out.append(line, at, end - at);
        used += word;
        // Skips the space just found; one that ends the line is therefore not written.
        at = end == line.size() ? end : end + 1;
    }
    return out;
}

}  // namespace station
