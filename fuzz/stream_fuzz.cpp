// The firmware upgrade against an answer stream the input describes (late,
// doubled, out of order, echoed, refused or silent answers): the run must
// keep the rule that success means the image is in the flash and the device
// itself acknowledged the finish.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "answer_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<std::uint8_t> image = [] {
        std::vector<std::uint8_t> bytes(600);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return bytes;
    }();
    const devsim::Options options = stream::OptionsFrom(data, size);
    const stream::Run run = stream::Firmware(options, image);
    if (!run.violation.empty()) {
        std::fprintf(stderr, "%s: %s\n%s", run.violation.c_str(), stream::Describe(options).c_str(), run.wire.c_str());
        __builtin_trap();
    }
    return 0;
}
