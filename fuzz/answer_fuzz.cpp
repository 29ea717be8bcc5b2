// The link's answer reader and SendFrame, with every answer taken from the input.
#include <cstddef>
#include <cstdint>

#include "fuzz_port.h"
#include "link/device_link.h"
#include "platform/pause.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        plat::SetPauseFunction([](std::uint32_t) {});
        return true;
    }();
    (void)quiet;
    fuzz::Port port;
    std::size_t given = 0;
    // Each request gets the next slice of the input, of a length the input's first byte picks.
    port.answer = [&](const std::vector<std::uint8_t>&) {
        if (given >= size) return std::vector<std::uint8_t>();
        const std::size_t n = std::min<std::size_t>(data[given] + 1, size - given - 1);
        std::vector<std::uint8_t> next(data + given + 1, data + given + 1 + n);
        given += n + 1;
        return next;
    };
    fuzz::Manager manager(port);
    CDeviceLink link(&manager);
    link.Connect();
    link.CheckLoaderMode();
    std::uint8_t info[4];
    std::uint32_t count = sizeof info;
    link.QueryInfo(info, &count);
    link.ProgramBegin();
    const std::uint8_t block[300] = {};
    link.WriteBlock(0x08000000, block, sizeof block);
    std::uint8_t payload[8];
    std::uint32_t received = 0;
    std::uint8_t frame[] = {0x04, 0x00, 0x02, 0x06};
    link.SendFrame(frame, payload, sizeof payload, &received, 1000);
    if (received > sizeof payload) __builtin_trap();
    link.ProgramFinish();
    return 0;
}
