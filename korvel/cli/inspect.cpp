#include "inspect.h"

#include <filesystem>
#include <fstream>

#include "exit_codes.h"
#include "file.h"
#include "firmware_package.h"
#include "procedures.h"
#include "shell/framework_error.h"

namespace cli {

namespace {

void Field(std::FILE* out, const char* name, std::uint32_t value)
{
    std::fprintf(out, "  %-14s 0x%08X (%u)\n", name, value, value);
}

bool LooksLikeHex(const std::string& file)
{
    if (file.size() >= 4 && (file.ends_with(".hex") || file.ends_with(".HEX") || file.ends_with(".ihx"))) return true;
    std::ifstream in(std::filesystem::path(plat::FromUtf8(file)), std::ios::binary);
    char first = 0;
    return in.get(first) && first == ':';
}

int InspectPackage(const std::string& file, std::FILE* out)
{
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
        std::fprintf(out, "  cannot be opened (missing, no access, or held by another program)\n");
        return kExitBadInput;
    case PackageError::TooShort:
        std::fprintf(out, "  is 112 bytes or shorter: no package (Korvel would show \"%s\")\n",
                     status_text::kPackageMissing);
        return kExitBadInput;
    default:
        break;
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
            opened && opened->ReadAll(bytes) && bytes.size() > 112) {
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
    std::fprintf(out, "  loads: the firmware upgrade would write %u bytes in %u blocks\n",
                 load.package->imageLength(), (load.package->imageLength() + kMaxBlock - 1) / kMaxBlock);
    return kExitOk;
}

int InspectHex(const std::string& file, IComManager* manager, std::FILE* out)
{
    std::fprintf(out, "%s: Intel HEX file\n", file.c_str());
    if (manager == nullptr) {
        std::fprintf(out, "  cannot be read here: no component manager (Strell) beside the program\n");
        return kExitUnavailable;
    }
    IHexFileReader* reader = nullptr;
    IMemoryImage* image = nullptr;
    int code = kExitOk;
    if (manager->CreateInstance(CLSID_HexFileReader, nullptr, 0, IID_IHexFileReader, reinterpret_cast<void**>(&reader)) <
            0 ||
        !reader ||
        manager->CreateInstance(CLSID_MemoryImage, nullptr, 0, IID_IMemoryImage, reinterpret_cast<void**>(&image)) < 0 ||
        !image || reader->AttachImage(image) < 0) {
        std::fprintf(out, "  cannot be read here: the hex-file reader is not available\n");
        code = kExitUnavailable;
    } else {
        image->DefineRange(kImageBase, kImageSize, kImageFill);
        BSTR name = SysAllocString(plat::WidenPath(plat::FromUtf8(file)).c_str());
        const HRESULT loaded = name ? reader->LoadFile(name) : E_OUTOFMEMORY;
        SysFreeString(name);
        if (loaded != 0) {
            std::fprintf(out, "  cannot be read (0x%08X) (Korvel would show \"%s\")\n",
                         static_cast<std::uint32_t>(loaded), status_text::kHexUnreadable);
            code = kExitBadInput;
        } else {
            SegmentDescriptor segments[16] = {};
            std::uint32_t count = 16;
            image->GetSegments(segments, &count);
            std::fprintf(out, "  %u segment%s in 0x%08X..0x%08X\n", count, count == 1 ? "" : "s", kImageBase,
                         kImageBase + kImageSize - 1);
            for (std::uint32_t i = 0; i < count && i < 16; ++i) {
                std::fprintf(out, "    start 0x%08X  length 0x%04X (%u)\n", segments[i].start, segments[i].length,
                             segments[i].length);
            }
            const ModuleCheck check = ReadDebugModule(*image);
            if (check.result.ok()) {
                std::fprintf(out, "  taken: the debug-module update would write %zu bytes at 0x%08X\n",
                             check.module.size(), kModuleAddress);
            } else {
                std::fprintf(out, "  not taken: %s\n", Describe(check.result.outcome));
                code = kExitBadInput;
            }
        }
    }
    if (reader) reader->Release();
    if (image) image->Release();
    return code;
}

}  // namespace

int Inspect(const std::string& file, IComManager* manager, std::FILE* out)
{
    return LooksLikeHex(file) ? InspectHex(file, manager, out) : InspectPackage(file, out);
}

}  // namespace cli
