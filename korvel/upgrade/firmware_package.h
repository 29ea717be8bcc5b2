// The firmware package ("STM32.fw"): a 112-byte header area, then the image
// wherever the header says.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/file.h"
#include "platform/module.h"

namespace korvel {

inline constexpr plat::PathChar kPackageFileName[] = PLAT_TEXT("STM32.fw");
inline constexpr std::size_t kPackageHeaderSize = 112;

struct FirmwarePackageHeader {
    std::uint32_t dataOffset = 0;    // file offset of the first image byte
    std::uint32_t startAddress = 0;  // device address of the first image byte
    std::uint32_t imageLength = 0;
    std::uint32_t param05 = 0;  // ProgramSetParam kind 1
    std::uint32_t param06 = 0;  // kind 2
    std::uint32_t param07 = 0;  // kind 4
};

// How a run holds its package: for itself (no other program may change it
// under the run), or shared with other readers, for a private copy that
// nobody writes (the station's, read by all its workers at once).
enum class PackageHold { Exclusive, Shared };

class FirmwarePackage {
public:
    const FirmwarePackageHeader& header() const { return m_header; }
    std::uint32_t dataOffset() const { return m_header.dataOffset; }
    std::uint32_t startAddress() const { return m_header.startAddress; }
    std::uint32_t imageLength() const { return m_header.imageLength; }
    std::uint32_t param05() const { return m_header.param05; }
    std::uint32_t param06() const { return m_header.param06; }
    std::uint32_t param07() const { return m_header.param07; }
    std::span<const std::uint8_t> image() const { return {m_bytes.data() + m_header.dataOffset, m_header.imageLength}; }
    std::size_t fileLength() const { return m_bytes.size(); }

private:
    friend struct PackageLoad LoadFirmwarePackage(const plat::PathString& fileName, PackageHold hold);
    std::unique_ptr<plat::ExclusiveFile> m_file;  // held for the package's life, unless shared
    std::vector<std::uint8_t> m_bytes;
    FirmwarePackageHeader m_header;
};

enum class PackageError { None, Unopenable, TooShort, OutsideFile };

struct PackageLoad {
    PackageError error = PackageError::None;
    plat::FileError fileError = plat::FileError::None;  // why, with Unopenable
    std::unique_ptr<FirmwarePackage> package;           // set exactly when error is None
};

// Opens `fileName` relative to the current directory and reads it whole:
// a regular file of at most plat::kInputFileLimit bytes. A read error after
// the file was opened throws CFileException.
PackageLoad LoadFirmwarePackage(const plat::PathString& fileName, PackageHold hold = PackageHold::Exclusive);

// The header fields as they stand in the first 112 bytes of a package.
FirmwarePackageHeader DecodePackageHeader(const std::uint8_t* bytes);

}  // namespace korvel
