#include "station/stale_folders.h"

#include <chrono>
#include <string>
#include <system_error>

#include "station/host.h"

namespace station {

namespace {

namespace fs = std::filesystem;

// A work folder left by a dead station is removed once no job of it can still run.
constexpr auto kStaleAfter = std::chrono::hours(1);

}  // namespace

void RemoveStaleWorkFolders(const fs::path& temp)
{
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kWorkPrefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        // "korvel-station-PID-REST" (or an older station's "korvel-station-PID").
        const std::string rest = name.substr(sizeof kWorkPrefix - 1);
        const std::string pid = rest.substr(0, rest.find('-'));
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!host::OwnedByMe(entry.path().string()) || host::ProcessAlive(std::stoul(pid))) continue;
        const auto modified = fs::last_write_time(entry.path(), ec);
        if (ec || now - modified < kStaleAfter) continue;
        fs::remove_all(entry.path(), ec);
    }
}

}  // namespace station
