// korvel-station, the line's window, offscreen over the emulated bus: the
// real station behind it, the tiles, the batch and the alarm read from the
// view it shows (its view log).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cli_run.h"
#include "test_files.h"
#include "upgrade/sha256.h"

using namespace clirun;

namespace {

const std::string kStation = "'" KORVEL_STATION "'";

std::vector<nlohmann::json> JsonLines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

}  // namespace

TEST(StationWindowTest, ShowsEightBoardsArrivingWithARefusedBlockAPulledOutBoardAndAnAlarm)
{
    fixture::TempDir dir;
    const auto package = testfiles::Package(testfiles::Pattern(64 * 1024, 6));
    std::filesystem::create_directories(dir / "line");
    testfiles::Write(dir / "line" / "P.fw", package);
    testfiles::Write(dir / "line" / "job.json", "{\"package\": {\"file\": \"P.fw\", \"sha256\": \"" +
                                                    korvel::Sha256Hex(package.data(), package.size()) +
                                                    "\"}, \"ports\": [{\"port\": \"" + Port(3) +
                                                    "\", \"name\": \"A\"}, {\"port\": \"" + Port(2) +
                                                    "\", \"name\": \"B\"}, {\"port\": \"" + Port(1) +
                                                    "\", \"name\": \"C\"}], \"records\": \"line.jsonl\", "
                                                    "\"uniqueSerials\": true, \"maxDevices\": 8}");
    // Eight boards over time on three sockets, each lifted once the host has
    // let it be: every board on socket B refuses its second block (it is the
    // quickest, so it sees three of them), board 3 is pulled out at its third.
    const CliRun run = Shell(dir, "QT_QPA_PLATFORM=offscreen " + kDevsim +
                                      " --state state --count 3 --every 400 --boards 8 --operator 1500 --mode "
                                      "loader --fault block-refuse=2@1-2 --fault disconnect-at-block=3@#3 -- " +
                                      kStation + " --quit-when-done --view-log view.jsonl line/job.json");
    EXPECT_EQ(run.exitCode, 74) << run.out << run.err;
    const auto views = JsonLines(ReadText(dir / "view.jsonl"));
    ASSERT_FALSE(views.empty()) << run.out << run.err;
    // The fixture's order and names, from the first view on.
    for (const auto& view : {views.front(), views.back()}) {
        std::vector<std::string> tiles;
        for (const auto& tile : view["tiles"])
            tiles.push_back(tile["name"].get<std::string>() + " " + tile["port"].get<std::string>());
        EXPECT_EQ(tiles, (std::vector<std::string>{"A " + Port(3), "B " + Port(2), "C " + Port(1)}));
    }
    // While it ran, sockets were seen working with their progress.
    bool working = false;
    for (const auto& view : views) {
        for (const auto& tile : view["tiles"]) {
            working = working || (tile["state"] == "working" && tile["bytes"].get<int>() > 0);
        }
    }
    EXPECT_TRUE(working);
    const auto& last = views.back();
    EXPECT_EQ(last["seen"], 8);
    EXPECT_EQ(last["passed"].get<int>() + last["failed"].get<int>(), 8);
    EXPECT_GE(last["failed"].get<int>(), 4) << "socket B's three boards and the pulled one";
    EXPECT_DOUBLE_EQ(last["yield"].get<double>(), last["passed"].get<double>() / 8.0);
    const auto& b = last["tiles"][1];
    EXPECT_EQ(b["state"], "failed") << "its last result stays until its board is lifted";
    EXPECT_EQ(b["outcome"], "block-refused") << b;
    EXPECT_EQ(b.value("detail", ""), "block 2 at 0x08000100: status 0xEE; 256 bytes written") << b;
    EXPECT_EQ(b["alarm"], true) << "three boards in a row failed on it";
    for (const auto& tile : {last["tiles"][0], last["tiles"][2]}) EXPECT_EQ(tile["alarm"], false) << tile;
    std::set<std::string> failures;
    for (const auto& failure : last["lastFailures"]) {
        failures.insert(failure["port"].get<std::string>() + " " + failure["serial"].get<std::string>() + " " +
                        failure["outcome"].get<std::string>());
    }
    EXPECT_TRUE(failures.count(Port(3) + " 0003 device-gone")) << last["lastFailures"];
    EXPECT_TRUE(failures.count(Port(2) + " 0002 block-refused")) << last["lastFailures"];
    // The window's view is the records' account.
    const auto records = JsonLines(ReadText(dir / "line" / "line.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    int passed = 0;
    for (const auto& r : records) passed += r["outcome"]["name"] == "success";
    EXPECT_EQ(passed, last["passed"].get<int>());
    EXPECT_TRUE(run.Says("ALARM port " + Port(2) + ": 3 boards in a row failed here")) << run.out;
}

TEST(StationWindowTest, AJobWhoseFileChangedDoesNotStart)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    testfiles::Write(dir / "job.json",
                     "{\"package\": {\"file\": \"P.fw\", \"sha256\": \"" + std::string(64, 'c') + "\"}}");
    const CliRun run = Shell(dir, "QT_QPA_PLATFORM=offscreen " + kDevsim + " --state state --mode loader -- " +
                                      kStation + " --quit-when-done --view-log view.jsonl job.json");
    EXPECT_EQ(run.exitCode, 65) << run.out << run.err;
    EXPECT_TRUE(run.Says("not the " + std::string(64, 'c') + " expected by the job job.json")) << run.out;
    EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "no frame was sent";
}

// A job that cannot be read ends a window run for automation at once, with why.
TEST(StationWindowTest, AJobThatCannotBeReadEndsTheRunWithItsReason)
{
    fixture::TempDir dir;
    const CliRun run = Shell(dir, "QT_QPA_PLATFORM=offscreen " + kStation + " --quit-when-done missing.json");
    EXPECT_EQ(run.exitCode, 65) << run.out << run.err;
    EXPECT_NE(run.err.find("missing.json"), std::string::npos) << run.err;
}
