// korvel-station.exe, the line's window, under Wine and Xvfb: the real
// station and its korvel-cli workers over the fake WinUSB, eight boards with
// serial numbers arriving over time, one refusing a block, one pulled out.
// The tiles, the batch and the alarm are read from the view it shows (its
// view log), the records from the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>

#include "upgrade/sha256.h"
#include "winusb_run.h"

using namespace winusbrun;

namespace {

std::vector<nlohmann::json> JsonLines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Eight boards, 0001 first, one more every 300 ms, on a clock every process
// of the station shares; 0003 refuses its second block, 0005 is pulled out
// at its third.
std::string Line()
{
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::string fake = "count=8;mode=loader;serials;epoch=" + std::to_string(now);
    for (int k = 2; k <= 8; ++k) fake += ";" + std::to_string(k) + ":arrive=" + std::to_string((k - 1) * 300);
    return fake + ";3:block-refuse=2;5:disconnect-at-block=3";
}

// The fixture's sockets, A to H, in the order the station must show them:
// not the order the boards arrive in.
std::string Port(int k) { return "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + std::to_string(k) + ")"; }
constexpr int kFixture[] = {8, 7, 6, 5, 4, 3, 2, 1};

void Job(const fixture::TempDir& dir, const std::vector<std::uint8_t>& package)
{
    testfiles::Write(dir / "STM32.fw", package);
    nlohmann::json job = {
        {"package", {{"file", "STM32.fw"}, {"sha256", korvel::Sha256Hex(package.data(), package.size())}}},
        {"uniqueSerials", true},
        {"records", "line.jsonl"},
        {"maxDevices", 8},
        {"failureAlarm", 1}};
    for (int i = 0; i < 8; ++i) {
        job["ports"].push_back({{"port", Port(kFixture[i])}, {"name", std::string(1, static_cast<char>('A' + i))}});
    }
    testfiles::Write(dir / "job.json", job.dump());
}

}  // namespace

TEST(StationWindowWin32Test, ShowsEightBoardsArrivingWithARefusedBlockAndAPulledOutBoard)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(16 * 1024, 5);
    Job(dir, testfiles::Package(image));
    const CliResult run = RunProgram(dir, Line(), L"korvel-station.exe",
                                     L"--quit-when-done --view-log view.jsonl --screenshot shot.bmp job.json");
    EXPECT_EQ(run.exitCode, 74) << run.out;
    const auto views = JsonLines(ReadText(dir / "view.jsonl"));
    ASSERT_FALSE(views.empty()) << run.out;
    bool working = false;
    for (const auto& view : views) {
        for (const auto& tile : view["tiles"]) working = working || tile["state"] == "working";
    }
    EXPECT_TRUE(working);
    for (const auto& view : {views.front(), views.back()}) {
        ASSERT_EQ(view["tiles"].size(), 8u) << view;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(view["tiles"][i]["port"], Port(kFixture[i]));
            EXPECT_EQ(view["tiles"][i]["name"], std::string(1, static_cast<char>('A' + i)));
        }
    }
    const auto& last = views.back();
    EXPECT_EQ(last["seen"], 8) << last;
    EXPECT_EQ(last["passed"], 6) << last;
    EXPECT_EQ(last["failed"], 2) << last;
    EXPECT_DOUBLE_EQ(last["yield"].get<double>(), 0.75);
    // Each board's tile by its serial: the last result stays, the alarm is
    // on the socket that failed (one failure in a row raises it in this job).
    std::map<std::string, nlohmann::json> tiles;
    for (const auto& tile : last["tiles"]) tiles[tile["serial"].get<std::string>()] = tile;
    ASSERT_EQ(tiles.size(), 8u) << last;
    for (const auto& [serial, tile] : tiles) {
        const bool refused = serial == "0003";
        const bool pulled = serial == "0005";
        EXPECT_EQ(tile["state"], refused || pulled ? "failed" : "passed") << tile;
        EXPECT_EQ(tile["alarm"], refused || pulled) << tile;
        if (refused) {
            EXPECT_EQ(tile["outcome"], "block-refused") << tile;
            EXPECT_EQ(tile.value("detail", ""), "block 2 at 0x08000100: status 0xEE; 256 bytes written") << tile;
        }
        if (pulled) {
            EXPECT_EQ(tile["outcome"], "device-gone") << tile;
        }
    }
    EXPECT_EQ(last["lastFailures"].size(), 2u) << last;
    // The records: one a board, each with its serial and what traces it.
    const auto records = JsonLines(ReadText(dir / "line.jsonl"));
    ASSERT_EQ(records.size(), 8u) << ReadText(dir / "line.jsonl");
    std::map<std::string, std::string> outcomes;
    for (const auto& r : records) {
        outcomes[r["serial"].get<std::string>()] = r["outcome"]["name"].get<std::string>();
        for (const char* field : {"packageFile", "packageFileSha256", "korvelVersion", "batchStart", "station"}) {
            EXPECT_TRUE(r.contains(field)) << field << " " << r.dump();
        }
        EXPECT_EQ(r["station"].value("job", ""), "job.json") << r.dump();
    }
    EXPECT_EQ(outcomes.size(), 8u);
    EXPECT_EQ(outcomes["0003"], "block-refused");
    EXPECT_EQ(outcomes["0005"], "device-gone");
    EXPECT_EQ(outcomes["0008"], "success");
    for (int k = 1; k <= 8; ++k) {
        const bool written = k != 3 && k != 5;
        EXPECT_EQ(Holds(Memory(dir / "state" / std::to_string(k)), image), written) << k;
    }
    EXPECT_GT(fs::file_size(dir / "shot.bmp"), 100000u) << "the window as the screen shows it";
}

// A job file that changed since the engineer locked it starts nothing.
TEST(StationWindowWin32Test, AJobWhosePackageChangedDoesNotStart)
{
    fixture::TempDir dir;
    Job(dir, testfiles::Package(testfiles::Pattern(700, 3)));
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700, 4)));
    const CliResult run = RunProgram(dir, "count=2;mode=loader;serials", L"korvel-station.exe",
                                     L"--quit-when-done --view-log view.jsonl job.json");
    EXPECT_EQ(run.exitCode, 65) << run.out;
    EXPECT_FALSE(fs::exists(dir / "state" / "1" / "wire.log")) << "no frame was sent";
}
