/*
 * Reads a firmware package whole into memory and hands it over only when the image its header
 * describes lies inside the file. LoadFirmwarePackage reads in the exclusive or shared way, sorts
 * the errors, then decodes and checks the header. FirmwarePackage::image() relies on that check
 * and makes none of its own.
 */
#include "upgrade/firmware_package.h"

#include "link/frame.h"
#include "upgrade/framework_error.h"

namespace korvel {

FirmwarePackageHeader DecodePackageHeader(const std::uint8_t* bytes)
{
    // Reads as far as byte 0x38 + 4 = 60 without a length check, so the caller tests the size
    // first.
    FirmwarePackageHeader header;
    header.dataOffset = frame::GetLe32(bytes + 0x1C);
    header.startAddress = frame::GetLe32(bytes + 0x28);
    header.imageLength = frame::GetLe32(bytes + 0x2C);
    header.param05 = frame::GetLe32(bytes + 0x30);
    header.param06 = frame::GetLe32(bytes + 0x34);
    header.param07 = frame::GetLe32(bytes + 0x38);
    return header;
}

namespace {

plat::FileError ReadShared(const plat::PathString& fileName, std::vector<std::uint8_t>& bytes)
{
    plat::FileError why = plat::FileError::None;
    auto file = plat::InputFile::Open(fileName, &why);
    if (!file) return why;
    bytes.resize(static_cast<std::size_t>(file->Size()));
    std::size_t have = 0;
    // `got` starts at 1 only to enter the loop. Short reads are continued until the size is
    // reached or a read gives 0.
    for (std::size_t got = 1; got > 0 && have < bytes.size(); have += got) {
        why = file->Read(bytes.data() + have, bytes.size() - have, &got);
        if (why != plat::FileError::None) return why;
    }
    bytes.resize(have);
    return plat::FileError::None;
}

}  // namespace

PackageLoad LoadFirmwarePackage(const plat::PathString& fileName, PackageHold hold)
{
    PackageLoad load;
    auto package = std::make_unique<FirmwarePackage>();
    if (hold == PackageHold::Shared) {
        load.fileError = ReadShared(fileName, package->m_bytes);
    } else {
        package->m_file = plat::ExclusiveFile::Open(fileName, &load.fileError);
        if (package->m_file) load.fileError = package->m_file->ReadAll(package->m_bytes);
    }
    // Must precede the general test below, which would turn a failed read into Unopenable.
    if (load.fileError == plat::FileError::ReadFailed) throw CFileException(plat::ToUtf8(fileName));
    // Whatever is not a readable package of sane size is treated as missing.
    if (load.fileError != plat::FileError::None) {
        load.error = PackageError::Unopenable;
        return load;
    }
    const std::size_t length = package->m_bytes.size();
    // Exactly 112 bytes is refused too, as no byte is left for an image.
    if (length <= kPackageHeaderSize) {
        load.error = PackageError::TooShort;
        return load;
    }
    package->m_header = DecodePackageHeader(package->m_bytes.data());
    // In 64 bits: the sum of two 32-bit fields cannot wrap around the bound.
    const std::uint64_t end = std::uint64_t{package->m_header.dataOffset} + package->m_header.imageLength;
    // An image may end on the file's last byte. Offset 0xFFFFFFF0 plus length 0x20 is 0x100000010
    // here; in 32 bits it would wrap to 0x10 and pass.
    if (end > length) {
        load.error = PackageError::OutsideFile;
        return load;
    }
    load.package = std::move(package);
    return load;
}

}  // namespace korvel
