// korvel-cli.exe through the shipped WinUSB transport, with a fake WinUSB and
// SetupAPI behind its table and the device model behind them, on real time:
// the cases the Linux transport shares, and the faults only Windows has.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/language.h"
#include "station/interrupt.h"
#include "transport_cases.h"
#include "winusb_run.h"

using namespace winusbrun;

TEST(WinUsbCliTest, TheCasesBothTransportsShare)
{
    const auto image = transportcases::Image();
    for (const auto& c : transportcases::kCases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so memory or records left by an earlier case cannot
        // satisfy this one.
        fixture::TempDir dir;
        transportcases::WriteInputs(dir.path(), c);
        const CliResult run =
            Cli(dir, std::string("mode=") + c.mode + ";" + c.faults, L"--json out.jsonl " + Wide(c.procedure));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(run.Says(c.says)) << run.out;
        // The outcome is checked in the JSON record as well as on the console, since the two are
        // separate outputs that could disagree.
        EXPECT_TRUE(ReadText(dir / "out.jsonl").find(std::string("\"name\":\"") + c.outcome + "\"") !=
                    std::string::npos)
            << ReadText(dir / "out.jsonl");
        if (c.exitCode != 0) {
            EXPECT_TRUE(run.Says(transportcases::Verdict(c.outcome))) << run.out;
        }
        if (c.exitCode == 0 && std::string(c.procedure) == "firmware") {
            const auto memory = Memory(dir / "state");
            // An ASSERT leaves the whole test, so a wrong size here also skips the cases still to
            // come.
            ASSERT_EQ(memory.size(), 0x20000u);
            EXPECT_TRUE(Holds(memory, image));
        }
    }
}

// The reasons in the user's language. Wine takes it from the locale the
// test program started in: ctest runs this test a second time under
// LC_ALL=zh_CN.UTF-8 with KORVEL_TEST_CHINESE=1, which it checks took.
TEST(WinUsbCliTest, TheReasonsAreInTheUsersLanguage)
{
    const char* wanted = std::getenv("KORVEL_TEST_CHINESE");
    const bool chinese = wanted != nullptr && std::string(wanted) == "1";
    ASSERT_EQ(plat::UserReadsChinese(), chinese) << "the locale this run was meant to have";
    for (const auto& c : transportcases::kCases) {
        const std::string name = c.outcome;
        if (name != "block-refused" && name != "not-in-loader" && name != "package-missing" &&
            name != "hex-malformed") {
            continue;
        }
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        transportcases::WriteInputs(dir.path(), c);
        const CliResult run = Cli(dir, std::string("mode=") + c.mode + ";" + c.faults, Wide(c.procedure));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(run.Says(transportcases::Verdict(c.outcome, chinese))) << run.out;
    }
}

TEST(WinUsbCliTest, TheFramesAreTheOnesLinuxSends)
{
    fixture::TempDir dir;
    Inputs(dir, testfiles::Pattern(300));
    const CliResult run = Cli(dir, "mode=loader", L"--trace firmware");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // What --trace printed is what the device saw, frame for frame.
    std::istringstream out(run.out);
    std::string trace;
    for (std::string line; std::getline(out, line);) {
        // The output was read in binary, so a line may still end in a carriage return, which would
        // spoil the comparison with the log.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Keeps only the frame lines, marked by direction; progress and result messages are
        // dropped.
        if (line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) trace += line + "\n";
    }
    const std::string wire = ReadText(dir / "state" / "wire.log");
    EXPECT_EQ(trace, wire);
    // Two lines of 14 characters each, newline included, make 28. This also rules out an empty
    // trace matching an empty log.
    EXPECT_EQ(wire.substr(0, 28), "> 04 00 01 05\n< 04 00 01 05\n");
    EXPECT_NE(wire.find("> 09 00 05 52 53 54 2d 46 7a"), std::string::npos) << "the restart into the firmware";
}

TEST(WinUsbCliTest, FaultsOnlyWindowsHas)
{
    // clang-format off
    const struct {
        const char* name;
        const char* fake;
        const char* procedure;
        int exitCode;
        // A substring, so a row may give just the start of a message, as "block 2 at 0x08000100: "
        // does.
        const char* says;
        const char* never;  // what must not be said
    } cases[] = {
        {"the device leaves between listing and detail", "mode=loader;detail-gone=1", "firmware", 0, "升级成功", "udev"},
        {"high-speed packets of 512 bytes", "mode=loader;packet=512", "firmware", 0, "升级成功", "udev"},
        {"another program holds the device", "mode=loader;deny-open", "firmware", 69,
         "USB: another program holds the device", "udev"},
        {"not bound to WinUSB", "mode=loader;init-error=not-winusb", "firmware", 69,
         "another program holds it (or it is not bound to WinUSB) (device-busy); next: close the other programs",
         "udev"},
        {"the device leaves as it is claimed", "mode=loader;init-error=not-connected", "firmware", 69,
         "USB: device gone", "cannot be opened"},
        {"not connected mid-write", "mode=loader;transfer-error=2:not-connected", "firmware", 74,
         "the device went away during the write (device-gone)", "udev"},
        {"bad command mid-write", "mode=loader;transfer-error=2:bad-command", "firmware", 74,
         "the device went away during the write (device-gone)", "udev"},
        // A stall loses the exchange, not the device: the pipe is reset and the procedure goes on to its end.
        {"a stalled pipe mid-write", "mode=loader;stall=2", "firmware", 74,
         "block 2 at 0x08000100: ", "went away"},
        {"a stalled pipe in the module", "stall=1", "debug-module", 74, "更新调试模块失败!", "went away"},
        {"a write that times out", "mode=loader;write-timeout=2", "firmware", 74,
         "block 2 at 0x08000100: ", "went away"},
        {"no device at all", "count=0", "firmware", 69, "no device answered after ten attempts", "udev"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        const auto image = testfiles::Pattern(700, 6);
        Inputs(dir, image);
        const CliResult run = Cli(dir, c.fake, Wide(c.procedure));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(run.Says(c.says)) << run.out;
        // In most rows the forbidden word is "udev", the Linux device manager: advice about it
        // would be useless on Windows.
        EXPECT_FALSE(run.Says(c.never)) << run.out;
        // Another program holding the device ends as the window says it: the same row of the outcome table.
        if (std::string(c.fake).find("deny-open") != std::string::npos) {
            EXPECT_TRUE(run.Says(transportcases::Verdict("device-busy"))) << run.out;
        }
        // With no device there is no memory to judge.
        if (std::string(c.fake) == "count=0") continue;
        const auto memory = Memory(dir / "state");
        if (c.exitCode == 0) {
            ASSERT_EQ(memory.size(), 0x20000u);
            EXPECT_TRUE(Holds(memory, image)) << "the image written";
        } else if (std::string(c.procedure) == "firmware") {
            // Part of the image may have arrived before the fault, but not all of it. The
            // debug-module row is left out because it does not write this image.
            EXPECT_FALSE(Holds(memory, image)) << "nothing passed off as written";
        }
    }
}

TEST(WinUsbCliTest, AfterAStallTheModuleRunStillRestartsTheDevice)
{
    fixture::TempDir dir;
    Inputs(dir, testfiles::Pattern(300));
    const CliResult run = Cli(dir, "stall=1", L"debug-module");
    EXPECT_EQ(run.exitCode, 74) << run.out;
    const std::string wire = ReadText(dir / "state" / "wire.log");
    const std::size_t restart = wire.rfind("> 09 00 05 52 53 54 2d 46");
    // Must stop here when nothing is found: npos + 1 wraps to 0, and the next search would start
    // at the top of the log.
    ASSERT_NE(restart, std::string::npos) << wire;
    // Starting one past the match skips the restart frame itself. Only frames to the device count;
    // an answer may still follow.
    EXPECT_EQ(wire.find("> ", restart + 1), std::string::npos) << "the restart into the firmware comes last";
}

TEST(WinUsbCliTest, TwoDevicesAndOnePinnedByItsLocation)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(500, 7);
    Inputs(dir, image);
    const CliResult list = Cli(dir, "count=2;mode=loader", L"list");
    EXPECT_EQ(list.exitCode, 0) << list.out;
    EXPECT_TRUE(list.Says("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)")) << list.out;
    EXPECT_TRUE(list.Says("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)")) << list.out;
    // The location is one that `list` printed, and its final USB(2) matches the state folder 2
    // read below. It has no spaces, so it needs no quotes.
    const CliResult run = Cli(dir, "count=2;mode=loader", L"--device PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2) firmware");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const auto second = Memory(dir / "state" / "2");
    EXPECT_TRUE(Holds(second, image)) << "the pinned device";
    const auto first = Memory(dir / "state" / "1");  // 'list' asked it for its mode word
    // Also true if the first device has no memory file at all.
    EXPECT_FALSE(Holds(first, image)) << "the other one untouched";
}

// The station on Windows: a worker process per board, each with the board's
// own WinUSB handle; the records in the log; the summary. (Every process has
// a fake of its own: the station's never sees a board restart, as a device
// path that stays the same across a restart would not show it either.)
TEST(WinUsbCliTest, TheStationUpgradesEachBoardOnceAndKeepsItsRecord)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    Inputs(dir, image);
    const CliResult run =
        Cli(dir, "count=2;mode=loader", L"station --package STM32.fw --max-devices 2 --json records.jsonl");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(run.Says("2 boards seen, 2 passed, 0 failed")) << run.out;
    for (const char* board : {"1", "2"}) {
        const auto memory = Memory(dir / "state" / board);
        EXPECT_TRUE(Holds(memory, image)) << board;
    }
    std::istringstream records(ReadText(dir / "records.jsonl"));
    int successes = 0;
    for (std::string line; std::getline(records, line);) {
        // Adds 0 or 1 per line. Expecting exactly 2 catches a missing record as well as a board
        // recorded as successful twice.
        successes += line.find("\"name\":\"success\"") != std::string::npos;
    }
    EXPECT_EQ(successes, 2) << ReadText(dir / "records.jsonl");
}

// With serial numbers, as real boards show them in their device paths: a
// faulty board fails alone (exit 74), each record carries its board's
// serial, and a second batch on the same record log leaves the boards that
// passed alone and writes the one that failed.
TEST(WinUsbCliTest, TheStationTellsBoardsByTheirSerialsAndFailsTheFaultyOneAlone)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    Inputs(dir, image);
    const std::wstring station = L"station --unique-serials --package STM32.fw --max-devices 3 --json records.jsonl";
    const CliResult run = Cli(dir, "count=3;mode=loader;serials;2:block-refuse=2", station);
    EXPECT_EQ(run.exitCode, 74) << run.out;
    EXPECT_TRUE(
        run.Says("FAIL port PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2) SN 0002: the device did not acknowledge a "
                 "block: block 2 at 0x08000100: status 0xEE"))
        << run.out;
    EXPECT_TRUE(run.Says("3 boards seen, 2 passed, 1 failed")) << run.out;
    std::istringstream first(ReadText(dir / "records.jsonl"));
    std::map<std::string, std::string> outcomes;
    for (std::string line; std::getline(first, line);) {
        const auto record = nlohmann::json::parse(line);
        outcomes[record["serial"].get<std::string>()] = record["outcome"]["name"].get<std::string>();
        EXPECT_EQ(record["port"],
                  "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + record["serial"].get<std::string>().substr(3) + ")")
            << line;
        for (const char* field : {"packageFile", "packageFileSha256", "korvelVersion", "batchStart", "sha256"}) {
            EXPECT_TRUE(record.contains(field)) << field << " " << line;
        }
        if (record["serial"] == "0002") {
            EXPECT_EQ(record["failedBlock"], 2) << line;
            EXPECT_EQ(record["detail"], "block 2 at 0x08000100: status 0xEE; 256 bytes written") << line;
        }
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"0001", "success"}, {"0002", "block-refused"}, {"0003", "success"}}));

    const CliResult again = Cli(dir, "count=3;mode=loader;serials", station);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_TRUE(again.Says("2 board(s) already upgraded with this package")) << again.out;
    for (const char* board : {"1", "2", "3"}) EXPECT_TRUE(Holds(Memory(dir / "state" / board), image)) << board;
}

// Without WinUSB (XP before its driver package, a device with no driver)
// neither list nor the station take the bus for empty: both say what is
// missing and what to do, and end.
TEST(WinUsbCliTest, WithoutWinUsbListAndTheStationSayWhatIsMissing)
{
    fixture::TempDir dir;
    Inputs(dir, testfiles::Pattern(700, 3));
    const std::string missing =
        "WinUSB is not available on this system (winusb-missing); next: install the "
        "device's WinUSB driver (see readme.txt)";
    for (const wchar_t* command : {L"list", L"station --package STM32.fw"}) {
        const CliResult run = Cli(dir, "count=1;mode=loader;no-winusb", command);
        EXPECT_EQ(run.exitCode, 69) << run.out;
        EXPECT_TRUE(run.Says(missing)) << run.out;
    }
}

// Closing the console (or logging off) is a second Ctrl-C: the write stops
// between blocks, and the handler holds the system back until the run has
// ended, then hands the event on. Last in this program: it leaves the
// process's own stop flag set (the runs above are child processes).
TEST(WinUsbCliTest, ClosingTheConsoleIsASecondCtrlCThatWaitsForTheEnd)
{
    station::InstallInterruptHandlers(nullptr);
    ASSERT_FALSE(station::StopBetweenBlocks());
    std::atomic<bool> returned{false};
    bool handled = true;
    std::thread console([&] {
        handled = station::HandleConsoleEvent(CTRL_CLOSE_EVENT);
        returned = true;
    });
    for (int i = 0; i < 500 && !station::StopBetweenBlocks(); ++i) ::Sleep(10);
    EXPECT_TRUE(station::StopBetweenBlocks());
    EXPECT_GE(station::Interrupts(), 2);
    ::Sleep(100);
    EXPECT_FALSE(returned.load()) << "it waits for the run's end";
    station::Ended();
    console.join();
    EXPECT_FALSE(handled) << "handed on: the code page goes back, then the system ends the program";
    EXPECT_FALSE(station::HandleConsoleEvent(CTRL_LOGOFF_EVENT + 100)) << "an event it does not know";
}
