#include "cli/command.h"

#include <array>

namespace cli {

namespace {

// clang-format off
constexpr std::array kCommands = {
    Command{"firmware", "Upgrade the device's firmware from a package", true, "0 64 65 69 73 74 130",
            &DefineFirmware, &RunFirmware},
    Command{"debug-module", "Rewrite the device's debug module from an Intel HEX file", true,
            "0 64 65 69 73 74 130", &DefineDebugModule, &RunDebugModule},
    Command{"inspect", "Say what Korvel would do with a package or hex file (no device)", false,
            "0 64 65 69 73 74", &DefineInspect, &RunInspect},
    Command{"list", "List the attached 0483:5757 devices with their port paths and modes", true,
            "0 64 69 73", &DefineList, &RunList},
    Command{"station", "Upgrade every 0483:5757 device plugged in, as it arrives, several at once, until Ctrl-C",
            true, "0 64 65 69 73 74 75 130", &DefineStation, &RunStationCommand},
    Command{"job", "The line's engineer: approve a job in the line's ledger (job approve JOB --ledger URL)",
            false, "0 64 65 69 77", &DefineJob, &RunJob},
    Command{"line", "Serve the supervisor's page of the line's ledger (read-only, on loopback unless told)",
            false, "0 64 69", &DefineLine, &RunLine},
    Command{"report", "Yield per socket, per hour and per outcome from record files (no server)", false,
            "0 64 65 73", &DefineReport, &RunReport},
    Command{"device-job", "", true, "0 64 65 69 73 74 130", &DefineDeviceJob, &RunDeviceJob},
};
// clang-format on

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const Command> Commands() { return kCommands; }

}  // namespace cli
