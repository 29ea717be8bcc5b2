// The package file, from real files on disk.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "upgrade/firmware_package.h"
#include "fixture.h"
#include "upgrade/framework_error.h"
#include "test_files.h"

using namespace korvel;

namespace fs = std::filesystem;
using testfiles::RawPackage;

namespace {

// Another program holding the file the way the platform lets it: without
// sharing on Windows, with an exclusive lock elsewhere.
struct OtherOpener {
    // True only when the file was really obtained. The constructor does not throw, so a test has
    // to look at this.
    bool holds = false;
#if defined(_WIN32)
    HANDLE file;
    explicit OtherOpener(const fs::path& path)
        : file(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr))
    {
        // The share mode of 0 asks for sole use, so the open itself fails while somebody else has
        // the file open.
        holds = file != INVALID_HANDLE_VALUE;
    }
    ~OtherOpener()
    {
        if (holds) ::CloseHandle(file);
    }
#else
    int fd;
    explicit OtherOpener(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY))
    {
        // flock ties the lock to the open file description, so two opens within this one process
        // conflict just as two programs would. LOCK_NB makes a taken lock fail at once instead of
        // blocking the test.
        holds = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~OtherOpener()
    {
        // Closes even when the lock was refused, since the descriptor was opened all the same.
        // Closing it also drops a lock that was held.
        if (fd >= 0) ::close(fd);
    }
#endif
};

}  // namespace

// RawPackage takes the file size, the image offset and the image length. A file needs at least 113
// bytes, and offset plus length may reach the file size but not exceed it. An offset inside the
// header is accepted, and an empty image may sit at 200 of 200 but not at 201. The sum has to be
// formed in more than 32 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 and seem to fit.
TEST(FirmwarePackageTest, TheRegionMustLieInsideTheFile)
{
    // clang-format off
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PackageError error;
        std::uint32_t imageLength;
    } cases[] = {
        {"112 bytes", RawPackage(112, 0, 0), PackageError::TooShort, 0},
        {"empty file", {}, PackageError::TooShort, 0},
        {"113 bytes, one image byte at 112", RawPackage(113, 112, 1), PackageError::None, 1},
        {"length 0 at offset 0", RawPackage(200, 0, 0), PackageError::None, 0},
        {"length 0 at the end", RawPackage(200, 200, 0), PackageError::None, 0},
        {"length 0 past the end", RawPackage(200, 201, 0), PackageError::OutsideFile, 0},
        {"the whole file", RawPackage(200, 0, 200), PackageError::None, 200},
        {"ends exactly at the end", RawPackage(200, 150, 50), PackageError::None, 50},
        {"one byte past the end", RawPackage(200, 150, 51), PackageError::OutsideFile, 0},
        {"offset near 4 GiB", RawPackage(200, 0xFFFFFFFF, 1), PackageError::OutsideFile, 0},
        {"length near 4 GiB", RawPackage(200, 1, 0xFFFFFFFF), PackageError::OutsideFile, 0},
        {"a sum that wraps in 32 bits", RawPackage(200, 0xFFFFFFF0, 0x20), PackageError::OutsideFile, 0},
    };
    // clang-format on
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is rewritten in every round. That works because the previous round's
        // package, which holds the file, is gone by then.
        testfiles::Write(dir / "STM32.fw", c.bytes);
        const PackageLoad load = LoadFirmwarePackage(kPackageFileName);
        EXPECT_EQ(load.error, c.error);
        EXPECT_EQ(load.package != nullptr, c.error == PackageError::None);
        if (load.package) {
            EXPECT_EQ(load.package->imageLength(), c.imageLength);
            EXPECT_EQ(load.package->image().size(), c.imageLength);
            const auto image = load.package->image();
            // Compared with the bytes written to disk at the package's own offset, so an image cut
            // from the wrong place fails even if its length is right.
            EXPECT_TRUE(std::equal(image.begin(), image.end(), c.bytes.begin() + load.package->dataOffset()));
        }
    }
}

// The fields have distinct values, and param05 and param06 consist of four different bytes each,
// so swapped fields or a reversed byte order cannot go unnoticed.
TEST(FirmwarePackageTest, HeaderFieldsAreLittleEndian)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    auto bytes = testfiles::Package(
        {9, 8, 7},
        {.dataOffset = 120, .startAddress = 0x08000000, .param05 = 0x04030201, .param06 = 0xA0B0C0D0, .param07 = 7});
    // Checks the test helper first: were it to write the start address in the wrong order, a
    // reader with the same mistake would still pass.
    ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin() + 40, bytes.begin() + 44),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x08}));
    testfiles::Write(dir / "STM32.fw", bytes);
    const PackageLoad load = LoadFirmwarePackage(kPackageFileName);
    ASSERT_TRUE(load.package);
    const FirmwarePackage& p = *load.package;
    EXPECT_EQ(p.dataOffset(), 120u);
    EXPECT_EQ(p.startAddress(), 0x08000000u);
    EXPECT_EQ(p.imageLength(), 3u);
    EXPECT_EQ(p.param05(), 0x04030201u);
    EXPECT_EQ(p.param06(), 0xA0B0C0D0u);
    EXPECT_EQ(p.param07(), 7u);
    EXPECT_EQ(std::vector<std::uint8_t>(p.image().begin(), p.image().end()), (std::vector<std::uint8_t>{9, 8, 7}));
}

// Two rules about where the package comes from and who may use it: it is looked up in the current
// directory alone, and it stays locked from loading until the package object is destroyed.
TEST(FirmwarePackageTest, OnlyTheCurrentDirectoryCountsAndTheFileIsHeld)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    EXPECT_EQ(LoadFirmwarePackage(kPackageFileName).error, PackageError::Unopenable);

    // A package beside the program is not looked at.
    const fs::path besideProgram = fs::path(plat::ProgramDirectory()) / "STM32.fw";
    testfiles::Write(besideProgram, RawPackage(200, 112, 8));
    EXPECT_EQ(LoadFirmwarePackage(kPackageFileName).error, PackageError::Unopenable);
    // This copy lies outside the temporary directory, so nothing else would clear it away.
    fs::remove(besideProgram);

    testfiles::Write(dir / "STM32.fw", RawPackage(200, 112, 8));
    {
        // Another opener that holds the file keeps us out.
        OtherOpener other(dir / "STM32.fw");
        // If the other opener did not get the file, the check below would say nothing about
        // locking.
        ASSERT_TRUE(other.holds);
        EXPECT_EQ(LoadFirmwarePackage(kPackageFileName).error, PackageError::Unopenable);
    }
    {
        // And a loaded package keeps others out for its life.
        const PackageLoad held = LoadFirmwarePackage(kPackageFileName);
        ASSERT_TRUE(held.package);
        // The temporary opener closes its handle at the end of this statement, so it does not
        // disturb the load that follows.
        EXPECT_FALSE(OtherOpener(dir / "STM32.fw").holds);
    }
    EXPECT_EQ(LoadFirmwarePackage(kPackageFileName).error, PackageError::None) << "released with the package";
}

#if !defined(_WIN32)
// A directory opens for reading on POSIX and then fails to read.
TEST(FirmwarePackageTest, AReadErrorAfterOpeningIsTheFrameworksFileError)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    // A regular file whose first read fails: the process's own memory at address 0.
    fs::create_symlink("/proc/self/mem", dir / "STM32.fw");
    // Opening works, but address 0 is not mapped, so the read fails. A failure at this stage
    // arrives as an exception and not as a PackageError, which callers have to expect in addition
    // to load.error.
    EXPECT_THROW(LoadFirmwarePackage(kPackageFileName), CFileException);
}
#endif
