/*
 * Builds the command table at compile time. Each row ties a name to the function that adds its
 * options and the one that runs it, so a new command needs a row here and its two handlers
 * declared in the header.
 */
#include "cli/command.h"

#include <array>

namespace cli {

namespace {

// clang-format off
constexpr std::array kCommands = {
    Command{"firmware", "Upgrade the device's firmware from a package", true, &DefineFirmware, &RunFirmware},
    Command{"debug-module", "Rewrite the device's debug module from an Intel HEX file", true, &DefineDebugModule,
            &RunDebugModule},
    Command{"inspect", "Say what Korvel would do with a package or hex file (no device)", false, &DefineInspect,
            &RunInspect},
    Command{"list", "List the attached 0483:5757 devices with their port paths and modes", true, &DefineList,
            &RunList},
    Command{"station", "Upgrade every 0483:5757 device plugged in, as it arrives, several at once, until Ctrl-C",
            true, &DefineStation, &RunStationCommand},
    Command{"device-job", "", true, &DefineDeviceJob, &RunDeviceJob},
};
// clang-format on

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const Command> Commands() { return kCommands; }

}  // namespace cli
