// usb_upgrade firmware|debug-module [FILE]: binds Strell from its own
// directory, as the program does, and runs one procedure on whatever device
// is attached; prints the status texts; exits 0 on success, else 1 + the outcome.
// The long pause after a reset is cut to what the emulated device needs to
// come back (it restarts in 300 ms); the waits for a slow restart are kept,
// the other short pauses are not waited at all.
#include <cstdio>
#include <cstring>
#include <string>

#include "link/device_link.h"
#include "platform/pause.h"
#include "upgrade/procedures.h"
#include "binding/module_manager.h"

using namespace korvel;

namespace {

class PrintingReport final : public IProgressReport {
public:
    void SetStatusText(std::string text) override { std::printf("%s\n", text.c_str()); }
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPosition(std::int32_t) override {}
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: usb_upgrade firmware|debug-module [FILE]\n");
        return 64;
    }
    // The long pause after a reset waits for the device's re-enumeration only.
    plat::SetPauseFunction([](std::uint32_t ms) {
        plat::SleepMilliseconds(ms >= kRestartPauseMs ? 600 : ms == kRestartRetryMs ? ms : 0);
    });
    LoadComManager();
    if (theModuleManager.m_pComManager) theModuleManager.m_pComManager->Initialize(nullptr);
    int code = 0;
    {
        CDeviceLink link(theModuleManager.m_pComManager);
        PrintingReport report;
        const std::string what = argv[1];
        ProcedureResult result;
        if (what == "firmware") {
            result = UpgradeFirmware(link, report, argc > 2 ? argv[2] : kPackageFileName);
        } else {
            result = UpdateDebugModule(link, theModuleManager.m_pComManager, report, argc > 2 ? argv[2] : kHexFileName);
        }
        std::printf("outcome: %s\n", Describe(result.outcome));
        code = result.ok() ? 0 : 1 + static_cast<int>(result.outcome);
    }
    UnloadComManager();
    return code;
}
