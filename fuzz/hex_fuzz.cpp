// The hex reader's parse and merge, the memory image, and the module check
// the debug-module update makes, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hex_reader.h"
#include "memory_image.h"
#include "upgrade/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    taphel::HexData parsed;
    parsed.hasRange = true;
    parsed.rangeBase = korvel::kImageBase;
    parsed.rangeEnd = std::uint64_t{korvel::kImageBase} + korvel::kImageSize;
    // Fed in two pieces, so that lines straddle them.
    taphel::HexParser parser(parsed, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (parser.Feed(text.substr(0, size / 2))) parser.Feed(text.substr(size / 2));
    if (parser.Finish().code != S_OK) return 0;
    taphel::HexRuns runs;
    if (taphel::MergeRecords(parsed, runs).code != S_OK || parsed.outsideLine != 0) return 0;

    IMemoryImage* image = nullptr;
    taphel::CreateObject<taphel::MemoryImage>(IID_IMemoryImage, reinterpret_cast<void**>(&image));
    image->DefineRange(korvel::kImageBase, korvel::kImageSize, korvel::kImageFill);
    for (const taphel::HexRun& run : runs.runs) {
        if (image->WriteBytes(runs.bytes.data() + run.offset, run.address, run.length, 0) != S_OK) __builtin_trap();
    }
    korvel::ReadDebugModule(*image);
    image->Release();
    return 0;
}
