#include "shell/station_panel.h"

#include <cstdio>

namespace shell {

namespace {

// A file's name without its folder: the window shows which file, the job says where.
std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "2027-01-01T10:32:05Z" -> "10:32:05": the day is the batch's.
std::string Clock(const std::string& utc) { return utc.size() >= 19 ? utc.substr(11, 8) : utc; }

// Why a board failed, as the single run says it: the reason, then what the
// failure is about where the worker could tell (the block and the device's
// answer, the file's line); in Chinese the outcome's own reason stands in
// for an English-only one.
std::string Why(korvel::Outcome outcome, const std::string& reason, const std::string& detail,
                const std::string& detailZh, bool chinese)
{
    const korvel::OutcomeRow& row = korvel::Row(outcome);
    std::string why = chinese || reason.empty() ? (chinese ? row.reasonZh : row.reasonEn) : reason;
    const std::string& about = chinese ? detailZh : detail;
    if (!about.empty()) why.append(chinese ? "：" : ": ").append(about);
    return why;
}

}  // namespace

PanelText Describe(const station::StationView& view, bool chinese)
{
    using State = station::Tile::State;
    PanelText panel;
    for (const station::Tile& tile : view.tiles) {
        TileText text;
        text.title = tile.name.empty() ? tile.port : std::string(tile.name).append("  ").append(tile.port);
        if (!tile.serial.empty()) text.serial = std::string("SN ").append(tile.serial);
        const korvel::OutcomeRow& row = korvel::Row(tile.outcome);
        switch (tile.state) {
        case State::Waiting:
            text.state = chinese ? "等待" : "WAITING";
            text.colour = TileColour::Grey;
            // A board the line's ledger did not give this station: why it waits.
            if (tile.ledgerAway) {
                text.detail = chinese ? "未写入：无法向产线账本查询其序列号；账本恢复后写入"
                                      : "not written: the line's ledger cannot be asked; written once it can";
            } else if (!tile.heldBy.empty()) {
                text.detail = chinese ? "正在由 " + tile.heldBy + " 写入，留给它" : "being written at " + tile.heldBy;
            }
            break;
        case State::Working:
            text.state = chinese ? "工作中" : "WORKING";
            text.colour = TileColour::Blue;
            text.detail = tile.doing;
            text.percent = tile.total ? static_cast<int>(100.0 * tile.bytes / tile.total) : 0;
            break;
        case State::Passed:
            text.state = "PASS";
            text.colour = TileColour::Green;
            text.detail = tile.outcome == korvel::Outcome::Success ? "" : (chinese ? row.reasonZh : row.reasonEn);
            break;
        case State::Failed:
            text.state = "FAIL";
            text.colour = TileColour::Red;
            text.detail = Why(tile.outcome, tile.reason, tile.detail, tile.detailZh, chinese)
                              .append("\n")
                              .append(chinese ? "下一步：" : "next: ")
                              .append(korvel::NextStep(tile.outcome, chinese));
            break;
        }
        if (tile.alarm) text.alarm = chinese ? "请检查插座或其电缆" : "check the socket or its cable";
        panel.tiles.push_back(text);
    }
    char yield[16] = "-";
    if (view.passed + view.failed > 0) std::snprintf(yield, sizeof yield, "%.1f %%", view.yield * 100.0);
    char batch[256];
    const std::string last = view.lastBoard.empty() ? "-" : Clock(view.lastBoard);
    std::snprintf(batch, sizeof batch,
                  chinese ? "通过 %d  失败 %d  良率 %s  每小时 %.0f 块板  最近 %s"
                          : "passed %d  failed %d  yield %s  %.0f boards/h  last %s",
                  view.passed, view.failed, yield, view.boardsPerHour, last.c_str());
    panel.batch = batch;
    // The line's ledger beside the counts: the operator sees at once when records wait.
    if (const std::string ledger = station::LedgerText(view, chinese); !ledger.empty()) {
        panel.batch += "  ·  " + ledger;
    }
    for (const station::Failure& failure : view.lastFailures) {
        std::string line = Clock(failure.time);
        line.append("  ").append(failure.port).append("  ");
        line.append(failure.serial.empty() ? std::string("-") : std::string("SN ").append(failure.serial));
        line.append("  ").append(Why(failure.outcome, failure.reason, failure.detail, failure.detailZh, chinese));
        panel.failures.push_back(line);
    }
    return panel;
}

std::string JobText(const std::string& job, const std::string& package, const std::string& packageSha256,
                    const std::string& module, const std::string& moduleSha256, bool checked, bool chinese)
{
    std::string text = chinese ? "作业 " : "job ";
    text.append(job.empty() ? std::string("-") : job).append("\n").append(BaseName(package));
    text.append("  SHA-256 ").append(packageSha256.substr(0, 16)).append("…");
    if (!module.empty()) {
        text.append("\n").append(BaseName(module)).append("  SHA-256 ").append(moduleSha256.substr(0, 16)).append("…");
    }
    if (checked) text += chinese ? "\n哈希值符合预期" : "\nhashes as expected";
    return text;
}

}  // namespace shell
