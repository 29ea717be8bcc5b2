#include "cli/inspect.h"

#include "cli/exit_codes.h"
#include "platform/file.h"
#include "upgrade/error_text.h"
#include "upgrade/firmware_package.h"
#include "upgrade/framework_error.h"
#include "upgrade/procedures.h"
#include "upgrade/sha256.h"

namespace cli {

using namespace korvel;

namespace {

void Field(std::FILE* out, const char* name, std::uint32_t value)
{
    std::fprintf(out, "  %-14s 0x%08X (%u)\n", name, value, value);
}

}  // namespace

// The name decides first, and such a file is not opened here. Any other name, ".Hex" included,
// counts as hex if its first byte is a colon. A file that cannot be opened or is empty yields
// false, so the package reader gets to report it.
bool LooksLikeHex(const std::string& file)
{
    if (file.size() >= 4 && (file.ends_with(".hex") || file.ends_with(".HEX") || file.ends_with(".ihx"))) return true;
    // Only a regular file is looked into: a FIFO or a device must not hold us here.
    plat::FileError why = plat::FileError::None;
    const auto opened = plat::InputFile::Open(plat::FromUtf8(file), &why);
    char first = 0;
    std::size_t got = 0;
    return opened && opened->Read(&first, 1, &got) == plat::FileError::None && got == 1 && first == ':';
}

namespace {

int InspectPackage(const std::string& file, std::FILE* out, nlohmann::json& record)
{
    record["kind"] = "package";
    std::fprintf(out, "%s: firmware package\n", file.c_str());
    PackageLoad load;
    try {
        load = LoadFirmwarePackage(plat::FromUtf8(file));
    } catch (const CFileException& error) {
        std::fprintf(out, "  cannot be read: %s\n", error.what());
        return kExitIo;
    }
    switch (load.error) {
    case PackageError::Unopenable:
        std::fprintf(out, "  %s\n", PackageErrorWords(load, false).c_str());
        return kExitBadInput;
    case PackageError::TooShort:
        std::fprintf(out, "  is %zu bytes or shorter: no package (Korvel would show \"%s\")\n", kPackageHeaderSize,
                     status_text::kPackageMissing);
        return kExitBadInput;
    default: break;
    }
    // The header is shown for an image outside the file too: it says why.
    FirmwarePackageHeader h;
    std::size_t length = 0;
    if (load.package) {
        h = load.package->header();
        length = load.package->fileLength();
    } else {
        std::vector<std::uint8_t> bytes;
        if (auto opened = plat::ExclusiveFile::Open(plat::FromUtf8(file));
            opened && opened->ReadAll(bytes) == plat::FileError::None && bytes.size() > kPackageHeaderSize) {
            h = DecodePackageHeader(bytes.data());
            length = bytes.size();
        }
    }
    std::fprintf(out, "  file length    0x%08zX (%zu)\n", length, length);
    Field(out, "dataOffset", h.dataOffset);
    Field(out, "startAddress", h.startAddress);
    Field(out, "imageLength", h.imageLength);
    Field(out, "param05", h.param05);
    Field(out, "param06", h.param06);
    Field(out, "param07", h.param07);
    std::fprintf(out, "  image          file 0x%08X..0x%08llX, device 0x%08X..0x%08llX\n", h.dataOffset,
                 static_cast<unsigned long long>(std::uint64_t{h.dataOffset} + h.imageLength), h.startAddress,
                 static_cast<unsigned long long>(std::uint64_t{h.startAddress} + h.imageLength));
    if (load.error == PackageError::OutsideFile) {
        std::fprintf(out, "  refused: the image lies outside the file (Korvel would show \"%s\")\n",
                     status_text::kPackageDamaged);
        return kExitBadInput;
    }
    if (load.package->imageLength() == 0) std::fprintf(out, "  %s\n", kNoImage);
    std::fprintf(out, "  loads: the firmware upgrade would write %u bytes in %u blocks\n", load.package->imageLength(),
                 (load.package->imageLength() + kMaxBlock - 1) / kMaxBlock);
    const auto image = load.package->image();
    record["bytes"] = image.size();
    record["sha256"] = Sha256Hex(image.data(), image.size());
    std::fprintf(out, "  image SHA-256  %s\n", record["sha256"].get<std::string>().c_str());
    return kExitOk;
}

// Reading hex needs Strell's manager, so a missing manager or reader exits as unavailable, while a
// fault in the file itself is bad input.
int InspectHex(const std::string& file, IComManager* manager, std::FILE* out, nlohmann::json& record)
{
    record["kind"] = "hex";
    std::fprintf(out, "%s: Intel HEX file\n", file.c_str());
    if (manager == nullptr) {
        std::fprintf(out, "  cannot be read here: no component manager (Strell) beside the program\n");
        return kExitUnavailable;
    }
    HexImage hex;
    HRESULT failure = S_OK;
    if (!hex.Create(manager, failure)) {
        std::fprintf(out, "  cannot be read here: the hex-file reader is not available (0x%08X)\n",
                     static_cast<std::uint32_t>(failure));
        return kExitUnavailable;
    }
    if (hex.Load(plat::FromUtf8(file)) != 0) {
        std::fprintf(out, "  %s\n", DescribeHexFault(file, hex.Fault()).c_str());
        std::fprintf(out, "  cannot be read (Korvel would show \"%s\")\n", status_text::kHexUnreadable);
        return kExitBadInput;
    }
    SegmentDescriptor segments[16] = {};
    // Goes in as the room in the array and is read back as the number of segments; the loop below
    // also stops at 16, to stay inside the array whatever comes back.
    std::uint32_t count = 16;
    hex.image().GetSegments(segments, &count);
    // This end is inclusive, hence the minus one, unlike the package's ranges.
    std::fprintf(out, "  %u segment%s in 0x%08X..0x%08X\n", count, count == 1 ? "" : "s", kImageBase,
                 kImageBase + kImageSize - 1);
    for (std::uint32_t i = 0; i < count && i < 16; ++i) {
        std::fprintf(out, "    start 0x%08X  length 0x%04X (%u)\n", segments[i].start, segments[i].length,
                     segments[i].length);
    }
    // The file can parse and still hold no acceptable module. The segments are printed first, so a
    // refusal can be compared with what the file contains.
    const ModuleCheck check = ReadDebugModule(hex.image());
    if (!check.result.ok()) {
        std::fprintf(out, "  not taken: %s\n", Describe(check.result.outcome));
        return kExitBadInput;
    }
    std::fprintf(out, "  taken: the debug-module update would write %zu bytes at 0x%08X\n", check.module.size(),
                 kModuleAddress);
    record["bytes"] = check.module.size();
    record["sha256"] = Sha256Hex(check.module.data(), check.module.size());
    std::fprintf(out, "  module SHA-256 %s (with its header stamped, as sent)\n",
                 record["sha256"].get<std::string>().c_str());
    return kExitOk;
}

}  // namespace

// The file name is recorded before either reader runs, so a refused file's record names it too.
int Inspect(const std::string& file, IComManager* manager, std::FILE* out, nlohmann::json& record)
{
    record["file"] = file;
    return LooksLikeHex(file) ? InspectHex(file, manager, out, record) : InspectPackage(file, out, record);
}

}  // namespace cli
