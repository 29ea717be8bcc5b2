#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "station/record.h"
#include "cli/run_one.h"
#include "cli/transport_tap.h"
#include "link/device_link.h"
#include "upgrade/error_text.h"

using namespace korvel;

namespace cli {

namespace {

// What the transport says of its last Open's failure, and what to do about it.
std::string OpenFailure(const TappingManager& tap)
{
    const TransportState state = Transport(tap);
    if (state.openText.empty()) return {};
    std::string why = state.openText;
    if (state.openCode == PORT_E_ACCESS) why += "; " + NextStep(Outcome::NoAccess, false);
    if (state.openCode == PORT_E_BUSY) why += "; " + NextStep(Outcome::DeviceBusy, false);
    return why;
}

}  // namespace

// Nothing to add, but the command table has a define function in every row.
void DefineList(CLI::App&, Options&) {}

int RunList(Options& options, station::RecordLog& records)
{
    Binding binding;
    // The outcome table's words, as the runs say them.
    const auto refuse = [&](Outcome outcome) {
        std::fprintf(stderr, "korvel-cli: %s\n", Explained(outcome, options.chinese).c_str());
        return Row(outcome).exitCode;
    };
    if (binding.manager() == nullptr) return refuse(Outcome::NoManager);
    HRESULT listed = S_OK;
    const auto attached = AttachedNow(binding.manager(), &listed);
    if (listed == PORT_E_NO_DRIVER) return refuse(Outcome::WinUsbMissing);
    if (!attached && listed != S_OK) {
        // No empty bus: nothing can be said of it.
        std::fprintf(stderr, "korvel-cli: the USB devices could not be listed (%s); try again\n",
                     korvel::PortErrorText(listed));
        return kExitIo;
    }
    if (!attached) return refuse(Outcome::NoTransport);
    const std::vector<station::Attached>& devices = *attached;
    if (devices.empty()) {
        std::printf("no 0483:5757 device attached\n");
        const nlohmann::json record = {{"time", station::UtcNow()},
                                       {"port", nullptr},
                                       {"serial", nullptr},
                                       {"procedure", "list"},
                                       {"state", "no 0483:5757 device attached"}};
        return Keep(records, record, kExitUnavailable);
    }
    for (const station::Attached& device : devices) {
        TappingManager pinned(binding.manager(), {device.port, {}, {}, {}});
        CDeviceLink link(&pinned);
        std::string state = "does not answer";
        if (link.Connect()) {
            std::uint32_t mode = 0;
            if (link.QueryModeWord(&mode)) {
                state = "mode word " + Hex32(mode) + (CDeviceLink::IsLoaderWord(mode) ? " (loader)" : " (firmware)");
            } else {
                state = "answers, but not its mode";
            }
            link.Disconnect();
        } else if (const std::string why = OpenFailure(pinned); !why.empty()) {
            state = "cannot be opened: " + why;
        }
        std::printf("0483:5757  port %-10s  %-18s  %s\n", device.port.c_str(),
                    station::SerialText(device.serial).c_str(), state.c_str());
        const nlohmann::json record = {{"time", station::UtcNow()},
                                       {"port", device.port},
                                       {"serial", station::SerialField(device.serial)},
                                       {"procedure", "list"},
                                       {"state", state}};
        if (Keep(records, record, 0) != 0) return kExitCantCreate;
    }
    return kExitOk;
}

}  // namespace cli
