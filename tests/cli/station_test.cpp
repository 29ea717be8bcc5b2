// korvel-cli station on emulated devices that arrive, restart and are
// swapped, through the real transport on real time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "cli_run.h"
#include "test_files.h"

using namespace clirun;

namespace {

std::vector<nlohmann::json> Records(const fixture::TempDir& dir)
{
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadText(dir / "out.jsonl"));
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

bool Holds(const std::vector<std::uint8_t>& memory, const std::vector<std::uint8_t>& image)
{
    return memory.size() == 0x20000 && std::equal(image.begin(), image.end(), memory.begin());
}

}  // namespace

TEST(StationTest, ThreeArrivalsAreEachUpgradedOnceWithTheirModule)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(3000, 1);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    testfiles::Write(dir / "M.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100, 2)));
    const CliRun run = Shell(dir, kDevsim + " --state state --count 3 --every 500 -- " + kCli +
                                      " station --package P.fw --hex M.hex --json out.jsonl --max-devices 3");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("station: 3 devices, 3 passed, 0 failed")) << run.out;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 3u) << "one each, none twice despite their restarts";
    std::map<std::string, int> ports;
    for (const auto& r : records) {
        ++ports[r["port"]];
        EXPECT_EQ(r["outcome"]["name"], "success");
        EXPECT_EQ(r["procedure"], "firmware+debug-module");
        EXPECT_EQ(r["bytesAcknowledged"], 3000 + 100);
        EXPECT_EQ(r["sha256"], records[0]["sha256"]) << "every device got the same bytes";
        EXPECT_EQ(r["sha256"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(ports, (std::map<std::string, int>{{"1-1", 1}, {"1-2", 1}, {"1-3", 1}}));
    for (const char* device : {"1", "2", "3"}) {
        const auto memory = Memory(dir, device);
        EXPECT_TRUE(Holds(memory, image)) << device;
        EXPECT_EQ(memory[0x10000], 0x68) << "the stamped module, " << device;
    }
}

TEST(StationTest, ASwappedBoardIsASecondUpgradeOnItsPort)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    // The first board is done and back from its restart well before the swap at 5 s.
    const CliRun run = Shell(dir, kDevsim + " --state state --swap 1-1:5000 -- " + kCli +
                                      " station --package P.fw --json out.jsonl --max-devices 2 --settle 600");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["port"], "1-1");
    EXPECT_EQ(records[1]["port"], "1-1");
    EXPECT_TRUE(Holds(Memory(dir, "1"), image)) << "the first board";
    EXPECT_TRUE(Holds(Memory(dir, "2"), image)) << "the board put in its place";
}

TEST(StationTest, OneFaultyBoardFailsAloneAndABadPackageTouchesNothing)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(800, 4);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const CliRun run = Shell(dir, kDevsim + " --state state --count 3 --mode loader --fault block-refuse=2@1-2 -- " +
                                      kCli + " station --package P.fw --json out.jsonl --max-devices 3");
    EXPECT_EQ(run.exitCode, 74) << run.out << run.err;
    EXPECT_TRUE(run.Says("station: 3 devices, 2 passed, 1 failed")) << run.out;
    for (const auto& r : Records(dir)) {
        const bool faulty = r["port"] == "1-2";
        EXPECT_EQ(r["outcome"]["name"], faulty ? "block-refused" : "success") << r.dump();
        if (faulty) {
            EXPECT_EQ(r["failedAddress"], "0x08000100");
        }
    }
    EXPECT_TRUE(Holds(Memory(dir, "1"), image));
    EXPECT_FALSE(Holds(Memory(dir, "2"), image));
    EXPECT_TRUE(Holds(Memory(dir, "3"), image));

    fixture::TempDir bad;
    testfiles::Write(bad / "P.fw", testfiles::RawPackage(200, 150, 60));  // the image lies outside the file
    const CliRun refused = Shell(
        bad, kDevsim + " --state state --count 2 --mode loader -- " + kCli + " station --package P.fw --max-devices 2");
    EXPECT_EQ(refused.exitCode, 65) << refused.out;
    for (const char* device : {"1", "2"}) {
        EXPECT_EQ(ReadText(bad / "state" / device / "wire.log"), "") << "no frame was sent";
    }
}

TEST(StationTest, TheOtherCommandsKeepRecordsToo)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(600, 5);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100, 6)));
    ASSERT_EQ(OnDevice(dir, "--mode loader", "firmware --json out.jsonl").exitCode, 0);
    ASSERT_EQ(OnDevice(dir, "--mode loader --fault block-refuse=1", "debug-module --json out.jsonl").exitCode, 74);
    ASSERT_EQ(OnDevice(dir, "--mode loader", "list --json out.jsonl").exitCode, 0);
    ASSERT_EQ(WithoutDevice(dir, "inspect STM32.fw --json out.jsonl").exitCode, 0);
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["procedure"], "firmware");
    EXPECT_EQ(records[0]["port"], "1-1");
    EXPECT_EQ(records[0]["outcome"]["name"], "success");
    EXPECT_EQ(records[0]["modeWord"], "0x10020100");
    EXPECT_EQ(records[0]["bytesAcknowledged"], 600);
    EXPECT_EQ(records[1]["outcome"]["name"], "block-refused");
    EXPECT_EQ(records[1]["failedBlock"], 1);
    EXPECT_EQ(records[1]["exitCode"], 74);
    EXPECT_EQ(records[2]["procedure"], "list");
    EXPECT_EQ(records[3]["procedure"], "inspect");
    EXPECT_EQ(records[3]["sha256"], records[0]["sha256"]) << "the image inspected is the image sent";
    for (const auto& r : records) EXPECT_EQ(r["time"].get<std::string>().size(), 20u) << "2026-12-16T02:40:11Z";
}
