// korvel-cli over the real transport of each platform, where both must behave
// alike: libusb against the device emulated through umockdev on Linux,
// WinUSB against the fake behind its table under Wine.
#pragma once

#include <string>

#include "test_name.h"

namespace transportcases {

struct Case {
    const char* name;
    const char* mode;       // where the device starts: "firmware" or "loader"
    const char* faults;     // the emulated device's faults, ';' between them
    const char* procedure;  // korvel-cli's subcommand
    int exitCode;
    const char* says;  // a line korvel-cli prints
};

// clang-format off
inline constexpr Case kCases[] = {
    {"firmware, from the firmware", "firmware", "", "firmware", 0, "升级成功"},
    {"firmware, from the loader", "loader", "", "firmware", 0, "升级成功"},
    {"debug module", "firmware", "", "debug-module", 0, "更新调试模块成功"},
    {"a slow restart", "firmware", "restart-ms=3000", "firmware", 0, "升级成功"},
    {"never enters its loader", "firmware", "never-loader", "firmware", 74, "the device did not enter its loader"},
    {"a block refused", "loader", "block-refuse=2", "firmware", 74, "block 2 at 0x08000100: status 0xEE; 256 bytes written"},
    {"a silent finish", "loader", "finish-silent", "firmware", 74, "the device did not acknowledge the end of programming (finish-refused)"},
    {"pulled out mid-write", "loader", "disconnect-at-block=2", "firmware", 74,
     "block 2 at 0x08000100; 256 bytes written"},
    {"cannot be claimed", "loader", "refuse-open", "debug-module", 69,
     "the device is attached, but another program holds it"},
    // Answers past their time-out: never taken for a later request's.
    {"pings answered late", "loader", "late=0x01:250", "firmware", 0, "升级成功"},
    {"program commands answered late, the finish refused", "loader", "late=0xc0:1100;finish-refuse", "firmware", 74,
     "the device did not acknowledge the end of programming (finish-refused)"},
};
// clang-format on

// A case's name as a test's.
inline std::string TestName(const Case& c) { return TestNameOf(c.name); }

}  // namespace transportcases
