#include "station/board_notes.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "station/record.h"
#include "station/worker_protocol.h"

namespace station {

namespace {

namespace fs = std::filesystem;

// A note is a few hundred bytes; a file far larger is no note of ours.
constexpr std::uintmax_t kLongestNote = 16 * 1024;
// Two readings of when the computer started agree within this much (the
// wall clock may be set meanwhile, a little).
constexpr std::int64_t kBootSlackS = 120;

// When this boot of the computer began, in seconds of the wall clock: the
// steady clock and the bus addresses are this boot's alone.
std::int64_t BootedAt()
{
    const auto wall =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto steady =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(wall - steady);
}

nlohmann::json DeviceJson(const Attached& device)
{
    return {{"address", device.address},
            {"serial", device.serial},
            {"appearedAt", device.appearedAt},
            {"born", device.born}};
}

}  // namespace

std::string BoardNotes::FileOf(const std::string& port) const
{
    return (fs::path(m_folder) / (worker::ClaimName("port-", port) + ".json")).string();
}

bool BoardNotes::Put(const LeftBoard& board) const
{
    if (m_folder.empty()) return false;
    nlohmann::json note = {{"port", board.port},
                           {"bootedAt", BootedAt()},
                           {"restartAt", board.restartAt},
                           {"ownRestartMs", board.ownRestartMs},
                           {"passedAt", board.passedAt}};
    if (board.device) note["device"] = DeviceJson(*board.device);
    if (board.returnSerial) note["returnSerial"] = *board.returnSerial;
    // Whole or not at all: a note is written beside and renamed into place.
    const std::string file = FileOf(board.port);
    const std::string part = file + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << RecordLine(note) << "\n";
        out.close();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(part, file, ec);
    return !ec;
}

void BoardNotes::Clear(const std::string& port) const
{
    if (m_folder.empty()) return;
    std::error_code ignored;
    fs::remove(FileOf(port), ignored);
}

std::vector<LeftBoard> BoardNotes::All() const
{
    std::vector<LeftBoard> boards;
    if (m_folder.empty()) return boards;
    std::error_code ec;
    const std::int64_t booted = BootedAt();
    for (const auto& entry : fs::directory_iterator(m_folder, ec)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        if (entry.file_size(ec) > kLongestNote || ec) continue;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const nlohmann::json note = nlohmann::json::parse(text, nullptr, false);
        if (!note.is_object()) continue;
        try {
            const std::int64_t then = note.at("bootedAt").get<std::int64_t>();
            if (then - booted > kBootSlackS || booted - then > kBootSlackS) continue;
            LeftBoard board;
            board.port = note.at("port").get<std::string>();
            board.restartAt = note.at("restartAt").get<StationMillis>();
            board.ownRestartMs = note.at("ownRestartMs").get<StationMillis>();
            board.passedAt = note.value("passedAt", "");
            if (note.contains("returnSerial")) board.returnSerial = note["returnSerial"].get<std::string>();
            if (note.contains("device")) {
                const nlohmann::json& d = note["device"];
                Attached device;
                device.port = board.port;
                device.address = d.at("address").get<std::string>();
                device.serial = d.at("serial").get<std::string>();
                device.appearedAt = d.at("appearedAt").get<std::uint64_t>();
                device.born = d.at("born").get<std::string>();
                board.device = device;
            }
            if (path.filename().string() != fs::path(FileOf(board.port)).filename().string()) continue;
            boards.push_back(std::move(board));
        } catch (const nlohmann::json::exception&) {
            continue;  // not a note of ours
        }
    }
    return boards;
}

}  // namespace station
