// The debug-module update: the real hex reader and memory image through
// Strell and the test Taphel, the simulated device on the virtual clock.
#include <gtest/gtest.h>

#include <functional>

#include "device_bench.h"
#include "fixture.h"
#include "upgrade/procedures.h"
#include "recording_report.h"
#include "binding/module_manager.h"
#include "test_files.h"

using namespace korvel;

using devsim::BlockFault;
using Strings = std::vector<std::string>;
using Pauses = std::vector<std::uint32_t>;

namespace {

// Copies of everything worth checking, taken while the bench exists, so a test can look at them
// after the bench and its directory are gone.
struct UpdateRun {
    ProcedureResult result;
    RecordingReport report;
    Pauses pauses;
    Strings requests;
    std::vector<std::uint8_t> moduleArea;                       // the device's flash from 0x08010000, 0x4000 bytes
    std::vector<std::pair<std::uint32_t, std::size_t>> blocks;  // address and size of each block sent
};

// Runs one update from start to end: writes the text as JTAG.hex into a fresh directory, makes
// that the current one, prepares the device and records what happened. The file is found through
// the current directory, so ScopedCwd has to be in place before the update starts.
UpdateRun Update(const std::string& hexText, const std::function<void(devsim::LoaderDevice&)>& setup = nullptr)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "JTAG.hex", hexText);
    DeviceBench bench;
    // Faults are set before the link exists, so they already apply to the first request.
    if (setup) setup(bench.device);
    CDeviceLink link(theModuleManager.m_pComManager);
    UpdateRun run;
    run.result = UpdateDebugModule(link, theModuleManager.m_pComManager, run.report, kHexFileName);
    run.pauses = bench.pauses;
    run.requests = bench.Requests();
    const auto& flash = bench.device.flash();
    // Index 0x10000 stands for address 0x08010000; up to 0x14000 this covers 0x4000 bytes, one
    // more than the largest module.
    run.moduleArea.assign(flash.begin() + 0x10000, flash.begin() + 0x14000);
    for (const auto& r : bench.device.wire()) {
        // Keeps only requests to the device whose byte after the two length bytes is 0xC1, the
        // block request.
        if (r.toDevice && r.bytes[2] == 0xC1) {
            // The address follows in bytes 3 to 6, low byte first: 00 00 01 08 gives 0x08010000.
            // Nine bytes precede the data and one follows it, hence the 10 taken off: a record of
            // 266 bytes carries 256 bytes of data.
            run.blocks.emplace_back(r.bytes[3] | r.bytes[4] << 8 | r.bytes[5] << 16 | r.bytes[6] << 24,
                                    r.bytes.size() - 10);
        }
    }
    return run;
}

const Strings kStarted = {status_text::kPreparingModule, status_text::kUpdatingModule};

}  // namespace

TEST(DebugModuleTest, AThousandByteModuleGoesOutStamped)
{
    const auto module = testfiles::Pattern(1000);
    const UpdateRun run = Update(testfiles::Hex(0x08010000, module));
    ASSERT_TRUE(run.result.ok()) << Describe(run.result.outcome);
    EXPECT_EQ(run.report.Texts(),
              (Strings{status_text::kPreparingModule, status_text::kUpdatingModule, status_text::kModuleSucceeded}));
    EXPECT_EQ(run.report.Progress(),
              (Strings{"range:0..1000", "pos:0", "pos:256", "pos:512", "pos:768", "pos:1000", "pos:0"}));
    EXPECT_EQ(run.pauses, Pauses{2000});
    EXPECT_EQ(run.blocks, (std::vector<std::pair<std::uint32_t, std::size_t>>{
                              {0x08010000, 256}, {0x08010100, 256}, {0x08010200, 256}, {0x08010300, 232}}));
    // Ping, Prepare, reset into the loader, ping, the blocks, the ping that
    // proves the last block's answer was its own, reset into the firmware.
    ASSERT_EQ(run.requests.size(), 10u);
    EXPECT_EQ(run.requests[run.requests.size() - 2], "04 00 01 05");
    EXPECT_EQ(run.requests[1], "04 00 02 06");
    EXPECT_EQ(run.requests[2], "09 00 05 52 53 54 2d 4c 80");
    EXPECT_EQ(run.requests.back(), "09 00 05 52 53 54 2d 46 7a");
    // The first block's data begins with the header, then the file's own bytes from offset 12.
    EXPECT_EQ(run.requests[4].substr(27, 35), "68 98 94 13 e8 03 00 00 01 00 ff ff");
    std::vector<std::uint8_t> expected = module;
    const std::uint8_t header[] = {0x68, 0x98, 0x94, 0x13, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF};
    std::copy(std::begin(header), std::end(header), expected.begin());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.moduleArea.begin()));
    EXPECT_EQ(run.moduleArea[1000], 0xFF);
}

// The upper limit from the accepted side; 16384 bytes is refused in the next test.
TEST(DebugModuleTest, TheLargestModuleIs16383Bytes)
{
    const UpdateRun run = Update(testfiles::Hex(0x08010000, testfiles::Pattern(16383)));
    ASSERT_TRUE(run.result.ok()) << Describe(run.result.outcome);
    // 63 full blocks cover 16128 bytes, or 0x3F00. The remaining 255 go out as block 64, at
    // 0x08010000 + 0x3F00.
    ASSERT_EQ(run.blocks.size(), 64u);
    EXPECT_EQ(run.blocks.back(), (std::pair<std::uint32_t, std::size_t>{0x08013F00, 255}));
    EXPECT_EQ(run.moduleArea[4], 0xFF);  // the length 0x3FFF, little-endian
    EXPECT_EQ(run.moduleArea[5], 0x3F);
}

// These files load without error and are turned down for their shape. The limits are tested right
// at the edge: 16384 is one byte too long, and 11 is one byte short of the 12-byte header. The
// five one-byte segments lie 16 bytes apart, so they cannot merge into one, and a file with
// nothing but an end record has no segment at all.
TEST(DebugModuleTest, ModulesTheUpdateWillNotTakeStopItSilently)
{
    // clang-format off
    // clang-format off
    const struct {
        const char* name;
        std::string hex;
        Outcome outcome;
    } cases[] = {
        {"16384 bytes", testfiles::Hex(0x08010000, testfiles::Pattern(16384)), Outcome::ModuleLength},
        {"two segments",
         testfiles::Hex({{0x08010000, testfiles::Pattern(100)}, {0x08011000, testfiles::Pattern(100)}}),
         Outcome::ModuleSegmentCount},
        {"five segments", testfiles::Hex({{0x08010000, {1}}, {0x08010010, {2}}, {0x08010020, {3}}, {0x08010030, {4}},
                                          {0x08010040, {5}}}),
         Outcome::ModuleSegmentCount},
        {"no data at all", testfiles::Record(0x01, 0, {}), Outcome::ModuleSegmentCount},
        {"starting 4 bytes high", testfiles::Hex(0x08010004, testfiles::Pattern(100)), Outcome::ModuleStart},
        {"shorter than its header", testfiles::Hex(0x08010000, testfiles::Pattern(11)), Outcome::ModuleTooShort},
    };
    // clang-format on
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateRun run = Update(c.hex);
        EXPECT_EQ(run.result.outcome, c.outcome) << Describe(run.result.outcome);
        // Looks at all events, not just texts: the user is not even told that the module is being
        // prepared. The reason is found only in the outcome.
        EXPECT_TRUE(run.report.events.empty());
        EXPECT_TRUE(run.requests.empty());
        EXPECT_TRUE(run.pauses.empty());
    }
}

// Unlike a module of the wrong shape, a file that cannot be loaded does produce a text. A record
// that fails its check and a file that is absent end in the same outcome.
TEST(DebugModuleTest, AHexFileTheReaderRefusesIsReported)
{
    // The count 0x10 plus sixteen times 0xFF is 0x1000. Its low byte is 0, so the record would
    // have to end in 00 instead of 01.
    const UpdateRun run = Update(":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF01\n");  // bad checksum
    EXPECT_EQ(run.result.outcome, Outcome::HexLoadFailed);
    // The reader's own code is passed through, which is what tells a bad checksum from other load
    // failures.
    EXPECT_EQ(run.result.componentResult, HEX_E_CHECKSUM);
    // Spelled out instead of using the constant, so a change to the wording shows up here.
    EXPECT_EQ(run.report.events, (Strings{"text:JTAG.hex文件读取失败"}));
    EXPECT_TRUE(run.requests.empty());

    // Update() writes a JTAG.hex on every run, so the absent file needs its own set-up in an empty
    // directory.
    fixture::TempDir empty;
    fixture::ScopedCwd cwd(empty.path());
    DeviceBench bench;
    CDeviceLink link(theModuleManager.m_pComManager);
    RecordingReport report;
    EXPECT_EQ(UpdateDebugModule(link, theModuleManager.m_pComManager, report, kHexFileName).outcome,
              Outcome::HexLoadFailed);
    EXPECT_EQ(report.Texts(), Strings{status_text::kHexUnreadable});
}

TEST(DebugModuleTest, FailuresAtTheDevice)
{
    const std::string hex = testfiles::Hex(0x08010000, testfiles::Pattern(1000));
    {
        SCOPED_TRACE("no device");
        const UpdateRun run = Update(hex, [](auto& d) { d.Unplug(); });
        EXPECT_EQ(run.result.outcome, Outcome::BlockRefused);
        EXPECT_EQ(run.result.failedBlock, 1u);
        EXPECT_FALSE(run.result.deviceAnswered);
        EXPECT_EQ(run.report.Texts(),
                  (Strings{status_text::kPreparingModule, status_text::kUpdatingModule, status_text::kModuleFailed}));
        EXPECT_EQ(run.report.Progress(), (Strings{"range:0..1000", "pos:0", "pos:0"}));
        // Waited for as the firmware upgrade waits, then the pause for the loader.
        EXPECT_EQ(run.pauses, (Pauses{200, 200, 200, 200, 200, 200, 200, 200, 200, 2000}));
    }
    {
        // Still restarting from the firmware's own last reset when the update
        // starts: waited for, so the reset into the loader reaches it.
        SCOPED_TRACE("a device still restarting");
        const UpdateRun run = Update(hex, [](devsim::LoaderDevice& d) {
            const std::vector<std::uint8_t> resetF = {0x09, 0x00, 0x05, 0x52, 0x53, 0x54, 0x2D, 0x46, 0x7A};
            d.Receive(0, resetF.data(), resetF.size());
        });
        EXPECT_TRUE(run.result.ok()) << Name(run.result.outcome);
        EXPECT_EQ(run.report.Texts().back(), status_text::kModuleSucceeded);
    }
    {
        SCOPED_TRACE("the third block refused");
        const UpdateRun run = Update(hex, [](auto& d) {
            d.faults().blockNumber = 3;
            d.faults().blockFault = BlockFault::Refuse;
        });
        EXPECT_EQ(run.result.outcome, Outcome::BlockRefused);
        EXPECT_EQ(run.result.failedBlock, 3u);
        EXPECT_EQ(run.result.bytesAcknowledged, 512u);
        EXPECT_EQ(run.report.Texts().back(), status_text::kModuleFailed);
        EXPECT_EQ(run.report.Progress(), (Strings{"range:0..1000", "pos:0", "pos:256", "pos:512", "pos:0"}));
        EXPECT_EQ(run.requests.back(), "09 00 05 52 53 54 2d 46 7a") << "the reset into the firmware still goes out";
    }
    {
        // The first block's answer twice, the third block lost: the copy must
        // not stand in for a later block's answer and let a module with a
        // hole pass (no finish of the device's checks the blocks).
        SCOPED_TRACE("a doubled answer, then a lost one");
        const UpdateRun run = Update(hex, [](auto& d) {
            d.faults().copyOfNth[0xC1] = 1;
            d.faults().blockNumber = 3;
            d.faults().blockFault = BlockFault::Silent;
        });
        EXPECT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.outcome, Outcome::ExtraAnswers) << Name(run.result.outcome);
    }
}
