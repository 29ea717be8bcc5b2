// The package loader and the firmware upgrade on any package file, against a
// device that acknowledges everything.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_port.h"
#include "platform/pause.h"
#include "upgrade/procedures.h"

namespace {

class Quiet final : public korvel::IProgressReport {
public:
    void SetStatusText(std::string) override {}
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPosition(std::int32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = [] {
        plat::SetPauseFunction([](std::uint32_t) {});
        return ::memfd_create("STM32.fw", 0);
    }();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    fuzz::Port port;
    port.answer = fuzz::Acknowledge;
    fuzz::Manager manager(port);
    CDeviceLink link(&manager);
    Quiet report;
    const korvel::ProcedureResult result = korvel::UpgradeFirmware(link, report, "/proc/self/fd/" + std::to_string(fd));
    // An image the device acknowledged block by block is the package's own length.
    if (result.ok() && result.bytesAcknowledged > size) __builtin_trap();
    return 0;
}
