// The firmware upgrade against the simulated device, through the real Strell
// and the test Taphel, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "binding/module_manager.h"
#include "device_bench.h"
#include "fixture.h"
#include "upgrade/procedures.h"
#include "recording_report.h"
#include "test_files.h"

using namespace korvel;

using devsim::BlockFault;
using Strings = std::vector<std::string>;
using Pauses = std::vector<std::uint32_t>;

namespace {

// These requests begin with their total length in two bytes, low byte first, and end with the low
// byte of the sum of all bytes before it. For kQuery that is 05 + 00 + 04 + 05 = 0e; for kResetL
// the sum is 0x180, which leaves 80.
const std::string kPing = "04 00 01 05";
const std::string kQuery = "05 00 04 05 0e";
const std::string kResetL = "09 00 05 52 53 54 2d 4c 80";
const std::string kResetF = "09 00 05 52 53 54 2d 46 7a";
const std::string kBegin = "05 00 c0 01 c6";
const std::string kFinish = "05 00 c0 02 c7";

// The requests by kind: the first byte after the length, and the Program sub-operation.
std::string Kind(const std::string& request)
{
    // Both resets carry the same operation byte, 0x05, and differ only further on, so they are
    // compared as a whole.
    if (request == kResetL) return "reset L";
    if (request == kResetF) return "reset F";
    const auto bytes = Bytes(request);
    switch (bytes[2]) {
    case 0x01: return "ping";
    case 0x04: return "query";
    case 0xC1: return "block";
    case 0xC0: {
        static const char* names[] = {"?", "begin", "finish", "address", "length", "param1", "param2", "param4"};
        // The sub-operation is the index into the table: 3 is "address", 7 is "param4". The check
        // against 8 keeps an unexpected value from reading past its end.
        return bytes[3] < 8 ? names[bytes[3]] : "?";
    }
    }
    return "?";
}

// Reduces the traffic to names, so a scenario can state the whole conversation without addresses
// or data.
Strings Kinds(const DeviceBench& bench)
{
    Strings kinds;
    for (const auto& r : bench.Requests()) kinds.push_back(Kind(r));
    return kinds;
}

Strings Join(std::initializer_list<Strings> parts)
{
    Strings all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What goes out between entering the loader and the first block, in this order.
const Strings kHandOver = {"begin", "address", "length", "param1", "param2", "param4"};

struct Scenario {
    const char* name;
    // May be null, in which case the device stays as the bench created it.
    std::function<void(devsim::LoaderDevice&)> setup;
    std::vector<std::uint8_t> package;  // empty: no file at all
    Outcome outcome;
    Strings texts;
    Strings progress;
    Pauses pauses;
    Strings requests;
};

// Runs one scenario and compares texts, progress, pauses and requests as complete lists, so an
// extra or missing step fails as surely as a wrong one.
void RunScenario(const Scenario& s)
{
    SCOPED_TRACE(s.name);
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    if (!s.package.empty()) testfiles::Write(dir / "STM32.fw", s.package);
    DeviceBench bench;
    if (s.setup) s.setup(bench.device);
    CDeviceLink link(theModuleManager.m_pComManager);
    RecordingReport report;

    const ProcedureResult result = UpgradeFirmware(link, report, kPackageFileName);
    EXPECT_EQ(result.outcome, s.outcome) << Describe(result.outcome);
    EXPECT_EQ(report.Texts(), s.texts);
    EXPECT_EQ(report.Progress(), s.progress);
    EXPECT_EQ(bench.pauses, s.pauses);
    EXPECT_EQ(Kinds(bench), s.requests);
}

}  // namespace

TEST(FirmwareUpgradeTest, Scenarios)
{
    const auto image300 = testfiles::Pattern(300);
    const auto package300 = testfiles::Package(image300);
    const Strings ok = {status_text::kUpgrading, status_text::kUpgradeSucceeded};
    const Strings failed = {status_text::kUpgrading, status_text::kUpgradeFailed};
    const Strings progress300 = {"range:0..300", "pos:0", "pos:256", "pos:300", "pos:0"};
    const Strings enterLoader = {"ping", "query", "reset L", "ping", "query"};
    const Strings blocks300 = {"block", "block"};
    auto inLoader = [](devsim::LoaderDevice& d) { d.SetMode(devsim::Mode::Loader); };

    // clang-format off
    const Scenario scenarios[] = {
        {"from the firmware", nullptr, package300, Outcome::Success, ok, progress300, {200, 2000},
         Join({enterLoader, kHandOver, blocks300, {"finish", "ping", "reset F"}})},
        {"already in the loader: two queries, no reset, no long pause", inLoader, package300, Outcome::Success, ok,
         progress300, {200}, Join({{"ping", "query", "query"}, kHandOver, blocks300, {"finish", "ping", "reset F"}})},
        {"answers only the tenth ping", [](auto& d) { d.faults().silentPings = 9; }, package300, Outcome::Success, ok,
         progress300, {200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 2000},
         Join({Strings(9, "ping"), enterLoader, kHandOver, blocks300, {"finish", "ping", "reset F"}})},
        {"image length 0: the finish decides", nullptr, testfiles::Package({}), Outcome::Success, ok,
         {"range:0..0", "pos:0", "pos:0"}, {200, 2000}, Join({enterLoader, kHandOver, {"finish", "ping", "reset F"}})},
        // A hand-over command left unanswered: a ping behind it shows that its
        // answer will not come, so the next one's acknowledgement is its own.
        {"the first parameter never answered", [](auto& d) { d.faults().silentProgram = {0x05}; }, package300,
         Outcome::Success, ok, progress300, {200, 2000},
         Join({enterLoader, {"begin", "address", "length", "param1", "ping", "param2", "param4"}, blocks300,
               {"finish", "ping", "reset F"}})},
        {"the last parameter never answered, no image", [](auto& d) { d.faults().silentProgram = {0x07}; },
         testfiles::Package({}), Outcome::Success, ok, {"range:0..0", "pos:0", "pos:0"}, {200, 2000},
         Join({enterLoader, kHandOver, {"ping", "finish", "ping", "reset F"}})},
        {"no hand-over command answered", [](auto& d) { d.faults().silentProgram = {1, 3, 4, 5, 6, 7}; }, package300,
         Outcome::Success, ok, progress300, {200, 2000},
         Join({enterLoader, {"begin", "ping", "address", "ping", "length", "ping", "param1", "ping", "param2", "ping",
                             "param4"}, blocks300, {"finish", "ping", "reset F"}})},
        {"first block refused", [](auto& d) { d.faults().blockNumber = 1; d.faults().blockFault = BlockFault::Refuse; },
         package300, Outcome::BlockRefused, failed, {"range:0..300", "pos:0"}, {200, 2000},
         Join({enterLoader, kHandOver, {"block"}})},
        {"second block silent", [](auto& d) { d.faults().blockNumber = 2; d.faults().blockFault = BlockFault::Silent; },
         package300, Outcome::BlockRefused, failed, {"range:0..300", "pos:0", "pos:256"}, {200, 2000},
         Join({enterLoader, kHandOver, blocks300})},
        {"finish refused", [](auto& d) { d.faults().finishFault = BlockFault::Refuse; }, package300,
         Outcome::FinishRefused, failed, progress300, {200, 2000},
         Join({enterLoader, kHandOver, blocks300, {"finish"}})},
        {"finish silent", [](auto& d) { d.faults().finishFault = BlockFault::Silent; }, package300,
         Outcome::FinishRefused, failed, progress300, {200, 2000},
         Join({enterLoader, kHandOver, blocks300, {"finish"}})},
        {"never enters the loader", [](auto& d) { d.faults().neverEnterLoader = true; }, package300,
         Outcome::NotInLoader, failed, {}, {200, 2000}, enterLoader},
        {"no device answers", [](auto& d) { d.Unplug(); }, package300, Outcome::DeviceUnreachable, failed, {},
         Pauses(10, 200), {}},
        {"no package", nullptr, {}, Outcome::PackageUnopenable, {status_text::kPackageMissing}, {}, {}, {}},
        {"a package of 112 bytes", nullptr, testfiles::RawPackage(112, 0, 0), Outcome::PackageTooShort,
         {status_text::kPackageMissing}, {}, {}, {}},
        {"image outside the file", nullptr, testfiles::RawPackage(200, 150, 51), Outcome::PackageOutsideFile,
         {status_text::kPackageDamaged}, {}, {}, {}},
    };
    // clang-format on
    for (const auto& s : scenarios) RunScenario(s);
}

// Follows the header's values to the device: the start address decides where the image lands, and
// the parameters go out with the hand-over.
TEST(FirmwareUpgradeTest, TheDeviceEndsUpHoldingTheImage)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    const auto image = testfiles::Pattern(0xF000, 3);
    testfiles::Write(dir / "STM32.fw",
                     testfiles::Package(image, {.startAddress = 0x08001000, .param05 = 5, .param06 = 6, .param07 = 7}));
    DeviceBench bench;
    CDeviceLink link(theModuleManager.m_pComManager);
    RecordingReport report;
    const ProcedureResult result = UpgradeFirmware(link, report, kPackageFileName);
    ASSERT_TRUE(result.ok()) << Describe(result.outcome);
    EXPECT_EQ(result.bytesAcknowledged, 0xF000u);
    const auto& flash = bench.device.flash();
    // Address 0x08001000 is flash index 0x1000. The byte just below must still be erased, which
    // rules out an image that starts too low.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x1000));
    EXPECT_EQ(flash[0x0FFF], 0xFF);
    EXPECT_EQ(bench.device.mode(), devsim::Mode::Firmware);
    // The hand-over carried the header's values.
    const auto requests = bench.Requests();
    // Sub-operation 03 with the start address, low byte first: 00 10 00 08 is 0x08001000. The last
    // byte is the sum 09 + c0 + 03 + 10 + 08 = e4.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "09 00 c0 03 00 10 00 08 e4"), requests.end());
    // param05 travels under sub-operation 05, and param07 under 07 in the next check.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "09 00 c0 05 05 00 00 00 d3"), requests.end());
    EXPECT_NE(std::find(requests.begin(), requests.end(), "09 00 c0 07 07 00 00 00 d7"), requests.end());
    // Every write closed with the port: the last call is Close.
    EXPECT_EQ(bench.simulation.calls.back().kind, sim::PortCall::Close);
}

// The pause depends on a block's exact start address, not on the range it covers. From 0x08000000
// in steps of 256 one block starts at 0x0800E800. From 0x08000010 every block address ends in 10,
// so none does, although the image covers that address as well.
TEST(FirmwareUpgradeTest, TheSlowBlockPauseComesOnlyBeforeABlockAt0x0800E800)
{
    for (const std::uint32_t start : {0x08000000u, 0x08000010u}) {
        SCOPED_TRACE(start);
        fixture::TempDir dir;
        fixture::ScopedCwd cwd(dir.path());
        // 0xE900 bytes are 233 blocks, just enough for the one at offset 0xE800 to be sent as the
        // last.
        testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(0xE900), {.startAddress = start}));
        DeviceBench bench;
        bench.device.SetMode(devsim::Mode::Loader);
        CDeviceLink link(theModuleManager.m_pComManager);
        RecordingReport report;
        ASSERT_TRUE(UpgradeFirmware(link, report, kPackageFileName).ok());
        // Counts only pauses of 10; those from the pings are 200 and do not interfere.
        EXPECT_EQ(std::count(bench.pauses.begin(), bench.pauses.end(), 10u), start == 0x08000000u ? 1 : 0);
        if (start == 0x08000000u) {
            // Right before the 233rd block, the one at 0x0800E800.
            const auto& wire = bench.device.wire();
            // The two low address bytes, 00 and E8, are enough to find the block, because this
            // image stays below 0x08010000 and the pair occurs once.
            const auto at = std::find_if(wire.begin(), wire.end(), [](const devsim::WireRecord& r) {
                return r.toDevice && r.bytes[2] == 0xC1 && r.bytes[3] == 0x00 && r.bytes[4] == 0xE8;
            });
            ASSERT_NE(at, wire.end());
            // 0xE800 / 256 = 232 blocks have to come before it.
            EXPECT_EQ(std::count_if(wire.begin(), at,
                                    [](const devsim::WireRecord& r) { return r.toDevice && r.bytes[2] == 0xC1; }),
                      232);
        }
    }
}

// A link without a manager behaves like a device that never answers: ten attempts, each followed
// by its pause of 200, and then the failure text. The package is sound here, so the run gets as
// far as announcing the upgrade.
TEST(FirmwareUpgradeTest, ALinkWithoutAPortFailsAfterTenAttempts)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(16)));
    DeviceBench bench;
    CDeviceLink link(nullptr);
    RecordingReport report;
    EXPECT_EQ(UpgradeFirmware(link, report, kPackageFileName).outcome, Outcome::DeviceUnreachable);
    EXPECT_EQ(report.Texts(), (Strings{status_text::kUpgrading, status_text::kUpgradeFailed}));
    EXPECT_EQ(bench.pauses, Pauses(10, 200));
    // Tells this case from an unplugged device: the simulated port was not touched at all.
    EXPECT_TRUE(bench.simulation.calls.empty());
}
