// One table of device behaviours for every front end: korvel-cli over the
// real transport of each platform (libusb against the device emulated through
// umockdev on Linux, WinUSB against the fake behind its table under Wine) and
// the window, which must all end in the same outcome and say it in the
// outcome table's words.
#pragma once

#include <string>

#include "test_name.h"
#include "upgrade/outcome.h"

namespace transportcases {

struct Case {
    const char* name;
    const char* mode;       // where the device starts: "firmware" or "loader"
    const char* faults;     // the emulated device's faults, ';' between them
    const char* procedure;  // korvel-cli's subcommand
    int exitCode;
    const char* says;     // a line korvel-cli prints
    const char* outcome;  // the record's outcome name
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
};
// clang-format on

// How a failed run's last line says its outcome: the reason, the record's
// name and the next step, as the window's tip says the reason and next step.
inline std::string Verdict(const char* outcome)
{
    const korvel::OutcomeRow* row = korvel::RowNamed(outcome);
    if (row == nullptr) return std::string("no outcome named ") + outcome;
    return std::string(row->reasonEn) + " (" + row->name + "); next: " + row->nextEn;
}

// A case's name as a test's.
inline std::string TestName(const Case& c) { return TestNameOf(c.name); }

}  // namespace transportcases
