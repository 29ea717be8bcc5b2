// The station window's words and colours, from the station's view, without a
// toolkit: both windows (Qt, Win32) draw what this says, in the user's
// language, so they say the same.
#pragma once

#include <string>
#include <vector>

#include "station/station_view.h"

namespace shell {

enum class TileColour { Grey, Blue, Green, Red };

struct TileText {
    std::string title;   // "A  1-1" or "1-1"
    std::string serial;  // "SN 0042", or ""
    std::string state;   // big: "等待" / "WAITING", "工作中", "PASS", "FAIL"
    std::string detail;  // working: the phase; PASS/FAIL: the reason and the next step in a few words
    TileColour colour = TileColour::Grey;
    int percent = -1;   // working: 0..100; else -1 (no bar)
    std::string alarm;  // "" or "check the socket or its cable"
};

struct PanelText {
    std::vector<TileText> tiles;
    std::string batch;                  // "passed 7  failed 1  yield 87.5 %  34 boards/h  last 10:32:05"
    std::vector<std::string> failures;  // "10:31:12  1-2  SN 0007  the device did not acknowledge a block"
};

PanelText Describe(const station::StationView& view, bool chinese);

// The job line: which job runs, its files and their hashes, and whether they
// matched ("hashes as expected").
std::string JobText(const std::string& job, const std::string& package, const std::string& packageSha256,
                    const std::string& module, const std::string& moduleSha256, bool checked, bool chinese);

}  // namespace shell
