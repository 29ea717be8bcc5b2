// korvel-cli station: upgrades every device plugged in, as it arrives,
// several at once, one worker process per device.
#pragma once

#include <cstdint>
#include <string>

#include "icom_manager.h"

namespace cli {

struct StationOptions {
    std::string package;
    std::string hex;     // "": no debug module
    std::string json;    // "": no records
    int maxDevices = 0;  // 0: until Ctrl-C
    std::uint32_t settleMs = 3000;
};

// Runs the station to its end; the exit code (0 all passed, 74 any failed, 69 none came, 65 a bad input).
int RunStation(const StationOptions& options, IComManager* manager);

}  // namespace cli
