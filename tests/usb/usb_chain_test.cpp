// The whole chain: Korvel's procedures, Strell, the shipped Taphel, libusb,
// and the loader device emulated through umockdev. The device runs on real
// time; the procedures' long pause waits only for the device to come back.
#include <gtest/gtest.h>

#include "device_bench.h"
#include "fixture.h"
#include "upgrade/procedures.h"
#include "recording_report.h"
#include "binding/module_manager.h"
#include "test_files.h"
#include "settling_pause.h"
#include "usb_emulator.h"

using namespace korvel;

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Reduces a wire record to a short word, so that a whole exchange can be compared as a list of
// strings. Byte 2 selects the request; records from the device give an empty string.
std::string Kind(const devsim::WireRecord& r)
{
    if (!r.toDevice) return "";
    switch (r.bytes[2]) {
    case 0x01: return "ping";
    case 0x02: return "prepare";
    case 0x04: return "query";
    // Byte 7 is the letter naming the target: the frame 09 00 05 52 53 54 2d 4c has 05 at byte 2
    // and 4c at byte 7, giving "reset L".
    case 0x05: return std::string("reset ") + static_cast<char>(r.bytes[7]);
    case 0xC1: return "block";
    case 0xC0: {
        static const char* names[] = {"?", "begin", "finish", "address", "length", "param1", "param2", "param4"};
        // Byte 3 indexes the eight names, so 1 is "begin" and 7 is "param4"; the bound keeps
        // larger values from reading past the array.
        return r.bytes[3] < 8 ? names[r.bytes[3]] : "?";
    }
    }
    // An unknown request still takes a place in the list, so an unexpected frame shows up as a
    // mismatch instead of vanishing.
    return "?";
}

Strings Requests(devsim::UsbEmulator& emulator)
{
    return emulator.With(0, [](devsim::LoaderDevice& d) {
        Strings kinds;
        for (const auto& r : d.wire()) {
            if (r.toDevice) kinds.push_back(Kind(r));
        }
        return kinds;
    });
}

devsim::Options Device()
{
    devsim::Options options;
    options.restartMs = 100;
    return options;
}

}  // namespace

TEST(UsbChainTest, FirmwareUpgradeThroughTheRealTransport)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    const auto image = testfiles::Pattern(700, 9);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image, {.startAddress = 0x08002000}));
    devsim::UsbEmulator emulator({Device()});
    SettlingPause pause(emulator);
    CDeviceLink link(theModuleManager.m_pComManager);
    RecordingReport report;

    const ProcedureResult result = UpgradeFirmware(link, report, kPackageFileName);
    ASSERT_TRUE(result.ok()) << Describe(result.outcome);
    EXPECT_EQ(report.Texts(), (Strings{status_text::kUpgrading, status_text::kUpgradeSucceeded}));
    EXPECT_EQ(Requests(emulator),
              (Strings{"ping", "query", "reset L", "ping", "query", "begin", "address", "length", "param1", "param2",
                       "param4", "block", "block", "block", "finish", "ping", "reset F"}));
    emulator.With(0, [&](devsim::LoaderDevice& d) {
        EXPECT_TRUE(std::equal(image.begin(), image.end(), d.flash().begin() + 0x2000));
    });
}

TEST(UsbChainTest, ADebugModuleUpdateThenAFirmwareUpgradeInOneProcess)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(600, 4)));
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(300, 5)));
    devsim::UsbEmulator emulator({Device()});
    SettlingPause pause(emulator);
    CDeviceLink link(theModuleManager.m_pComManager);
    RecordingReport report;

    const ProcedureResult module = UpdateDebugModule(link, theModuleManager.m_pComManager, report, kHexFileName);
    ASSERT_TRUE(module.ok()) << Describe(module.outcome);
    EXPECT_EQ(Requests(emulator),
              (Strings{"ping", "prepare", "reset L", "ping", "block", "block", "block", "ping", "reset F"}));
    ASSERT_TRUE(emulator.WaitSettled(10s));  // the operator's next click comes after the restart

    const ProcedureResult firmware = UpgradeFirmware(link, report, kPackageFileName);
    ASSERT_TRUE(firmware.ok()) << Describe(firmware.outcome);
    emulator.With(0, [&](devsim::LoaderDevice& d) {
        EXPECT_EQ(d.flash()[0x10000], 0x68) << "the stamped module";
        EXPECT_EQ(d.flash()[0x10004], 0x58);  // 600 = 0x258
        EXPECT_EQ(d.flash()[0], testfiles::Pattern(300, 5)[0]);
    });
}
