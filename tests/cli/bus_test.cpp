// What must hold on either bus korvel-devsim offers, the emulated one and the
// kernel's own (KORVEL_TEST_BUS=kernel, inside scripts/kernel-usb): the same
// frames, the same memory, and a line's station with its records.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "test_files.h"

using namespace clirun;

namespace {

// The wire log's frames, a run of equal requests (pings while the device is
// away, say, which depend on the bus's timing) counted once.
Lines Frames(const fixture::TempDir& dir)
{
    Lines frames;
    for (const std::string& line : SplitLines(ReadText(dir / "state" / "wire.log"))) {
        if (frames.size() >= 2 && line.rfind("> ", 0) == 0 && frames[frames.size() - 2] == line) {
            frames.pop_back();  // the answer to the request before
            continue;
        }
        frames.push_back(line);
    }
    return frames;
}

}  // namespace

// Both procedures from both modes: byte for byte the frames and the memory
// that the emulated bus gives, and the image where it belongs.
TEST(BusTest, BothProceduresFromBothModesSendTheSameFramesOnEitherBus)
{
    const auto image = testfiles::Pattern(1000, 7);
    const auto module = testfiles::Pattern(300, 3);
    const std::string emulated = "'" KORVEL_DEVSIM "'";
    for (const char* procedure : {"firmware", "debug-module"}) {
        for (const char* mode : {"firmware", "loader"}) {
            SCOPED_TRACE(std::string(procedure) + " from the " + mode);
            fixture::TempDir here;
            fixture::TempDir there;
            for (const fixture::TempDir* dir : {&here, &there}) {
                testfiles::Write(*dir / "STM32.fw", testfiles::Package(image));
                testfiles::Write(*dir / "JTAG.hex", testfiles::Hex(0x08010000, module));
            }
            const std::string args = std::string(" --state state --mode ") + mode + " -- " + kCli + " " + procedure;
            const CliRun onThisBus = Shell(here, kDevsim + args);
            const CliRun onEmulated = Shell(there, emulated + args);
            ASSERT_EQ(onThisBus.exitCode, 0) << onThisBus.out << onThisBus.err;
            ASSERT_EQ(onEmulated.exitCode, 0) << onEmulated.out << onEmulated.err;
            const Lines frames = Frames(here);
            EXPECT_EQ(frames, Frames(there));
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.front(), "> 04 00 01 05") << "a ping first";
            const auto memory = Memory(here);
            EXPECT_EQ(memory, Memory(there));
            ASSERT_EQ(memory.size(), 0x20000u);
            if (std::string(procedure) == "firmware") {
                EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
            } else {
                EXPECT_TRUE(std::equal(module.begin() + 12, module.end(), memory.begin() + 0x1000C));
            }
        }
    }
}

// A line of eight sockets whose boards come one after another, one board
// swapped after its job, one socket whose boards all fail: every board is
// written once, the failing socket's fails alone, the records say so.
TEST(BusTest, AStationOfEightBoardsArrivingOverTimeWithASwapAndAFailingSocket)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(1500, 2);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const CliRun run = Shell(dir, kDevsim +
                                      " --state state --count 8 --every 400 --swap 1-3:reset2+2000"
                                      " --fault block-refuse=2@1-6 -- " +
                                      kCli + " station --package P.fw --json out.jsonl --max-devices 9");
    EXPECT_EQ(run.exitCode, 74) << run.out << run.err;
    EXPECT_TRUE(run.Says("station: 9 boards seen, 8 passed, 1 failed, 0 not started")) << run.out << run.err;
    std::map<std::string, std::vector<std::string>> outcomes;  // port: each record's outcome
    std::istringstream lines(ReadText(dir / "out.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        outcomes[record["port"]].push_back(record["outcome"]["name"]);
    }
    std::map<std::string, std::vector<std::string>> expected;
    for (int k = 1; k <= 8; ++k) expected[Port(k)] = {k == 6 ? "block-refused" : "success"};
    expected[Port(3)].push_back("success");
    EXPECT_EQ(outcomes, expected);
    // Boards 1..8 on their sockets, the 9th in the third socket's place.
    for (int board = 1; board <= 9; ++board) {
        const auto memory = Memory(dir, std::to_string(board));
        EXPECT_EQ(memory.size() == 0x20000u && std::equal(image.begin(), image.end(), memory.begin()), board != 6)
            << board;
    }
}

// A device that halts its bulk IN pipe instead of answering: the halt is
// cleared, so a stalled ping costs one attempt, and a stalled block fails the
// run as a block the device did not acknowledge, never as a lost device.
TEST(BusTest, AStalledPipeIsClearedAndCostsOnlyTheAnswerItHeld)
{
    const auto image = testfiles::Pattern(600, 4);
    // clang-format off
    const struct {
        const char* fault;
        int exitCode;
        const char* says;
    } cases[] = {
        {"stall=0x01:1", 0, "升级成功"},
        {"stall=0x01:3", 0, "升级成功"},
        {"stall=0xc1:2", 74, "(block-refused)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fixture::TempDir dir;
        testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
        const CliRun run = OnDevice(dir, std::string("--mode loader --fault ") + c.fault, "firmware");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says)) << run.out << run.err;
        const auto memory = Memory(dir);
        EXPECT_EQ(memory.size() == 0x20000u && std::equal(image.begin(), image.end(), memory.begin()), c.exitCode == 0);
    }
}
