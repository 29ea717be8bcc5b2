// One table of device behaviours for every front end: korvel-cli over the
// real transport of each platform (libusb against the device emulated through
// umockdev on Linux, WinUSB against the fake behind its table under Wine) and
// the window, which must all end in the same outcome and say it in the
// outcome table's words.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_name.h"
#include "upgrade/outcome.h"

namespace transportcases {

struct Case {
    const char* name;
    const char* mode;       // where the device starts: "firmware" or "loader"
    const char* faults;     // the emulated device's faults, ';' between them
    const char* procedure;  // korvel-cli's subcommand
    int exitCode;
    const char* says;        // a line korvel-cli prints
    const char* outcome;     // the record's outcome name
    const char* files = "";  // the inputs: "" good ones, else one fault (WriteInputs)
};

// clang-format off
inline constexpr Case kCases[] = {
    {"firmware, from the firmware", "firmware", "", "firmware", 0, "升级成功", "success"},
    {"firmware, from the loader", "loader", "", "firmware", 0, "升级成功", "success"},
    {"debug module", "firmware", "", "debug-module", 0, "更新调试模块成功", "success"},
    {"a slow restart", "firmware", "restart-ms=3000", "firmware", 0, "升级成功", "success"},
    {"never enters its loader", "firmware", "never-loader", "firmware", 74, "the device did not enter its loader", "not-in-loader"},
    {"a block refused", "loader", "block-refuse=2", "firmware", 74, "block 2 at 0x08000100: status 0xEE; 256 bytes written", "block-refused"},
    {"a silent finish", "loader", "finish-silent", "firmware", 74, "the device did not acknowledge the end of programming (finish-refused)", "finish-refused"},
    {"pulled out mid-write", "loader", "disconnect-at-block=2", "firmware", 74,
     "block 2 at 0x08000100; 256 bytes written", "device-gone"},
    {"cannot be claimed", "loader", "refuse-open", "debug-module", 69,
     "the device is attached, but another program holds it", "device-busy"},
    // Answers past their time-out: never taken for a later request's.
    {"pings answered late", "loader", "late=0x01:250", "firmware", 0, "升级成功", "success"},
    {"program commands answered late, the finish refused", "loader", "late=0xc0:1100;finish-refuse", "firmware", 74,
     "the device did not acknowledge the end of programming (finish-refused)", "finish-refused"},
    // The inputs at fault, the device there.
    {"no package file", "loader", "", "firmware", 65, "there is no package file (package-missing)", "package-missing",
     "no-package"},
    {"a package of 100 bytes", "loader", "", "firmware", 65, "(package-too-short)", "package-too-short",
     "short-package"},
    {"a bad checksum in the hex file", "loader", "", "debug-module", 65, "JTAG.hex line 2: the checksum is 0xFE",
     "hex-malformed", "bad-hex"},
    {"a module in two segments", "loader", "", "debug-module", 65, "JTAG.hex: 2 segments", "module-segment-count",
     "two-segments"},
};
// clang-format on

// The image every good package holds.
inline std::vector<std::uint8_t> Image() { return testfiles::Pattern(700, 4); }

// STM32.fw and JTAG.hex in `dir` as the case has them.
inline void WriteInputs(const std::filesystem::path& dir, const Case& c)
{
    const std::string files = c.files;
    std::error_code ignored;
    if (files == "no-package") {
        std::filesystem::remove(dir / "STM32.fw", ignored);
    } else {
        testfiles::Write(dir / "STM32.fw",
                         files == "short-package" ? std::vector<std::uint8_t>(100, 0x5A) : testfiles::Package(Image()));
    }
    if (files == "bad-hex") {
        testfiles::Write(dir / "JTAG.hex", std::string(":020000040801F1\n:0100000000FE\n:00000001FF\n"));
    } else if (files == "two-segments") {
        testfiles::Write(dir / "JTAG.hex",
                         testfiles::Hex({{0x08010000, testfiles::Pattern(16)}, {0x08012000, testfiles::Pattern(16)}}));
    } else {
        testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(300)));
    }
}

// How a failed run's last line says its outcome: the reason, the record's
// name and the next step, as the window's tip says the reason and next step.
// In Chinese: the row's Chinese reason and next step, the name as the records have it.
inline std::string Verdict(const char* outcome, bool chinese = false)
{
    const korvel::OutcomeRow* row = korvel::RowNamed(outcome);
    if (row == nullptr) return std::string("no outcome named ") + outcome;
    if (chinese) return std::string(row->reasonZh) + "（" + row->name + "）；下一步：" + row->nextZh;
    return std::string(row->reasonEn) + " (" + row->name + "); next: " + row->nextEn;
}

// A case's name as a test's.
inline std::string TestName(const Case& c) { return TestNameOf(c.name); }

}  // namespace transportcases
