// korvel-cli station on emulated devices that arrive, restart and are
// swapped, through the real transport on real time.
#include <gtest/gtest.h>

#include <fstream>

#include <regex>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include "cli_run.h"
#include "test_files.h"
#include "upgrade/sha256.h"

using namespace clirun;
namespace fs = std::filesystem;

namespace {

// The records in the order they were written. parse throws on a line that is not whole JSON, so a
// torn or mixed line fails the test that reads it.
std::vector<nlohmann::json> Records(const fixture::TempDir& dir)
{
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadText(dir / "out.jsonl"));
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

// Every record of a batch, the station's own too, names what wrote its board:
// the files as given and their hashes, the program, the station and its start.
void ExpectTraced(const std::vector<nlohmann::json>& records, const std::vector<std::uint8_t>& package,
                  const std::string* module)
{
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        EXPECT_EQ(r["packageFile"], "P.fw") << r;
        EXPECT_EQ(r["packageFileSha256"], korvel::Sha256Hex(package.data(), package.size())) << r;
        if (module) {
            EXPECT_EQ(r["moduleFile"], "M.hex") << r;
            EXPECT_EQ(r["moduleFileSha256"],
                      korvel::Sha256Hex(reinterpret_cast<const std::uint8_t*>(module->data()), module->size()))
                << r;
        } else {
            EXPECT_FALSE(r.contains("moduleFile")) << r;
        }
        EXPECT_TRUE(r["korvelVersion"].is_string() && !r["korvelVersion"].get<std::string>().empty()) << r;
        EXPECT_TRUE(r["station"]["host"].is_string()) << r;
        EXPECT_TRUE(r["station"]["job"].is_null()) << r;
        EXPECT_EQ(r["batchStart"], records[0]["batchStart"]) << "one batch";
        EXPECT_EQ(r["batchStart"].get<std::string>().size(), 20u) << r;
    }
}

bool Holds(const std::vector<std::uint8_t>& memory, const std::vector<std::uint8_t>& image)
{
    // The size is checked first, so a missing or short dump gives false instead of a read past its
    // end. Only the bytes under the image are compared, and the image must not be longer than the
    // 128 KiB of memory.
    return memory.size() == 0x20000 && std::equal(image.begin(), image.end(), memory.begin());
}

}  // namespace

TEST(StationTest, ThreeArrivalsAreEachUpgradedOnceWithTheirModule)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(3000, 1);
    const auto package = testfiles::Package(image);
    const auto module = testfiles::Hex(0x08010000, testfiles::Pattern(100, 2));
    testfiles::Write(dir / "P.fw", package);
    testfiles::Write(dir / "M.hex", module);
    const CliRun run = Shell(dir, kDevsim + " --state state --count 3 --every 500 -- " + kCli +
                                      " station --package P.fw --hex M.hex --json out.jsonl --max-devices 3");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("station: 3 boards seen, 3 passed, 0 failed, 0 not started: all passed")) << run.out;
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
    ExpectTraced(records, package, &module);
    for (const char* device : {"1", "2", "3"}) {
        const auto memory = Memory(dir, device);
        EXPECT_TRUE(Holds(memory, image)) << device;
        EXPECT_EQ(memory[0x10000], 0x68) << "the stamped module, " << device;
    }
}

TEST(StationTest, JsonOnStandardOutputCarriesTheRecordsAlone)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(600, 3)));
    // With "-" as the log, standard output belongs to the records; what is meant for the operator
    // has to go to standard error, or a program reading the output would meet lines that are not
    // JSON.
    const CliRun run = Shell(dir, kDevsim + " --state state --count 2 --mode loader -- " + kCli +
                                      " station --package P.fw --json - --max-devices 2");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Lines lines = run.lines();
    // Two boards, two lines: a single line of progress or summary on standard output breaks this
    // count.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (const std::string& line : lines) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        EXPECT_EQ(nlohmann::json::parse(line)["outcome"]["name"], "success") << line;
    }
    EXPECT_NE(run.err.find("2 passed"), std::string::npos) << "the summary on standard error: " << run.err;
}

TEST(StationTest, ASwappedBoardIsASecondUpgradeOnItsPort)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    // The first board is done and back from its restart well before it is
    // pulled, 2 s after its last reset; the next is plugged in one second later.
    const CliRun run = Shell(dir, kDevsim + " --state state --swap 1-1:reset2+2000 -- " + kCli +
                                      " station --package P.fw --json out.jsonl --max-devices 2");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["port"], "1-1");
    EXPECT_EQ(records[1]["port"], "1-1");
    EXPECT_TRUE(Holds(Memory(dir, "1"), image)) << "the first board";
    EXPECT_TRUE(Holds(Memory(dir, "2"), image)) << "the board put in its place";
}

TEST(StationTest, WithoutJsonTheRecordsGoToAFileOfTheDay)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(300, 2)));
    const CliRun run =
        Shell(dir, kDevsim + " --state state --mode loader -- " + kCli + " station --package P.fw --max-devices 1");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        if (entry.path().filename().string().rfind("korvel-station-", 0) == 0) logs.push_back(entry.path());
    }
    // The file's name is not known beforehand, so it is found by its prefix, and a second log
    // would be an error too.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(logs[0].filename().string(), std::regex(R"(korvel-station-\d{4}-\d{2}-\d{2}\.jsonl)")));
    EXPECT_TRUE(run.Says("station: records to " + logs[0].filename().string())) << run.out;
    const auto lines = SplitLines(ReadText(logs[0]));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["outcome"]["name"], "success");
}

TEST(StationTest, OneFaultyBoardFailsAloneAndABadPackageTouchesNothing)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(800, 4);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const CliRun run = Shell(dir, kDevsim + " --state state --count 3 --mode loader --fault block-refuse=2@1-2 -- " +
                                      kCli + " station --package P.fw --json out.jsonl --max-devices 3");
    EXPECT_EQ(run.exitCode, 74) << run.out << run.err;
    EXPECT_TRUE(run.Says("station: 3 boards seen, 2 passed, 1 failed, 0 not started")) << run.out;
    // Each result begins with its verdict; a failure says where and what next; the summary names it.
    EXPECT_TRUE(run.Says("PASS port 1-1 SN 0001  ")) << run.out;
    EXPECT_TRUE(
        run.Says("FAIL port 1-2 SN 0002: the device did not acknowledge a block: block 2 at 0x08000100: "
                 "status 0xEE; 256 bytes written"))
        << run.out;
    EXPECT_TRUE(run.Says(" s; next: try again; if the same block is refused again")) << run.out;
    EXPECT_TRUE(run.Says("station: failed: 1-2 SN 0002 (block-refused)")) << run.out;
    for (const auto& r : Records(dir)) {
        const bool faulty = r["port"] == "1-2";
        EXPECT_EQ(r["outcome"]["name"], faulty ? "block-refused" : "success") << r.dump();
        // The log keeps the single run's account in English; the Chinese is the window's alone.
        EXPECT_EQ(r.value("detail", ""), faulty ? "block 2 at 0x08000100: status 0xEE; 256 bytes written" : "");
        EXPECT_FALSE(r.contains("detailZh")) << r.dump();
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
    // Four runs append to one log, and the checks below pick the records by position, so the order
    // of these calls matters. The second run fails on purpose and must still leave its record.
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
    // The two hashes agree only if both commands hash the image taken from the package, since one
    // merely reads the file and the other sends it to a device.
    EXPECT_EQ(records[3]["sha256"], records[0]["sha256"]) << "the image inspected is the image sent";
    for (const auto& r : records) EXPECT_EQ(r["time"].get<std::string>().size(), 20u) << "2026-12-16T02:40:11Z";
}

namespace {

// Shell lines that run `action` on each running korvel-cli process the test
// started (its pid in $1): the process tree under $sid, the session leader
// the test made, walked through each process's children, so no other
// process of the machine is looked at. With `workersOnly`, only the
// station's workers (each leads a process group of its own). Shell builtins
// only: under the sanitizer build every program the test's shell starts
// carries the sanitizer runtime.
std::string EachKorvelCli(bool workersOnly, const std::string& action)
{
    return std::string("level=$sid; while [ -n \"$level\" ]; do next=; for p in $level; do ") +
           "for t in /proc/$p/task/*; do c=; read -r c < $t/children 2>/dev/null; next=\"$next $c\"; done; " +
           "read -r s < /proc/$p/stat 2>/dev/null || continue; set -- $s; " + "[ \"$2\" = '(korvel-cli)' ] " +
           (workersOnly ? "&& [ \"$5\" = \"$1\" ] " : "") + "&& { " + action + "; }; done; level=$next; done; ";
}

// Shell lines that wait (at most 20 s) until a korvel-cli process of the
// session $sid, or a worker, runs: timings count from there, not from a
// start that the sanitizer build makes slow.
std::string AwaitProcess(bool worker)
{
    // 100 rounds of 0.2 s make the 20 s. `found` is emptied in each round. Running out of time is
    // not reported here: the script goes on, and the test's own checks have to fail.
    return "i=0; while [ $i -lt 100 ]; do found=; " + EachKorvelCli(worker, "found=1") +
           "[ -n \"$found\" ] && break; sleep 0.2; i=$((i+1)); done; ";
}

// COMMAND in a session of its own (its leader's pid in $sid), started in the
// background; then SCRIPT, then a wait for COMMAND's exit status.
std::string InSession(const std::string& command, const std::string& script)
{
    // A background child of a shell without job control leads no process group, so setsid needs no
    // fork and $! is the session's leader itself. The braces keep $sid in the same shell for
    // SCRIPT, and the final wait makes COMMAND's exit status that of the whole line.
    return "{ setsid " + command + " & sid=$!; " + script + "wait $sid; }";
}

// COMMAND in a session and process group of its own, which gets a Ctrl-C
// (SIGINT to the whole group, as from a terminal) `first` seconds after a
// process matching `running` started and, if `second`, another that many seconds later.
CliRun Interrupted(const fixture::TempDir& dir, const std::string& command, const std::string& running, double first,
                   double second = 0)
{
    // The minus before $sid addresses the process group. The station's workers lead groups of
    // their own, so this signal does not reach them directly. A background command of a shell
    // without job control also starts with SIGINT ignored, so the program must set its own handler
    // for the signal to count.
    std::string script = AwaitProcess(running == "worker") + "sleep " + std::to_string(first) + "; kill -INT -$sid; ";
    if (second > 0) script += "sleep " + std::to_string(second) + "; kill -INT -$sid; ";
    return Shell(dir, InSession(command, script));
}

// How many times the emulated board was written: its ProgramFinish requests.
int Finishes(const fixture::TempDir& dir, const std::string& device)
{
    // An empty `device` gives state/wire.log, the place used when only one board is emulated;
    // otherwise each board has a directory of its own.
    const Lines wire = SplitLines(ReadText(dir / "state" / device / "wire.log"));
    // The whole line has to match, so an attempt cut off before its finish request counts as 0 and
    // a board written twice as 2.
    return static_cast<int>(std::count(wire.begin(), wire.end(), "> 05 00 c0 02 c7"));
}

}  // namespace

TEST(StationTest, ABoardWithASlowFinalRestartIsOneBoard)
{
    // A final restart of 4 s, longer than any fixed settling time: still one board.
    const auto image = testfiles::Pattern(700, 3);
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    // Without --max-devices the station waits for further boards, so the Ctrl-C at 9 s is what
    // ends it. By then the 4 s restart is over, and a board mistaken for a new one would have been
    // written again.
    const CliRun run = Interrupted(dir,
                                   kDevsim + " --state state --mode loader --fault restart-ms=4000 -- " + kCli +
                                       " station --package P.fw --json out.jsonl",
                                   "korvel-cli", 9);
    EXPECT_EQ(Records(dir).size(), 1u) << run.out << run.err;
    EXPECT_EQ(Finishes(dir, ""), 1) << "written once";
    EXPECT_TRUE(run.Says("1 board seen, 1 passed, 0 failed, 0 not started")) << run.out;
    EXPECT_TRUE(run.Says("back from its restart")) << run.out;
}

TEST(StationTest, ABoardSwappedDuringItsJobGetsAJobOfItsOwn)
{
    // The worker finds its board gone, the new board gets a job of its own.
    fixture::TempDir dir;
    const auto large = testfiles::Pattern(64 * 1024, 5);
    testfiles::Write(dir / "P.fw", testfiles::Package(large));
    const CliRun run = Shell(dir, kDevsim + " --state state --mode loader --fault late=0xc1:10 --swap 1-1:block3 -- " +
                                      kCli + " station --package P.fw --json out.jsonl --max-devices 2");
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u) << run.out << run.err;
    EXPECT_NE(records[0]["outcome"]["name"], "success") << records[0].dump();
    EXPECT_EQ(records[0]["serial"], "0001");
    EXPECT_EQ(records[1]["outcome"]["name"], "success") << records[1].dump();
    EXPECT_EQ(records[1]["serial"], "0002");
    EXPECT_TRUE(Holds(Memory(dir, "2"), large)) << "the board put in its place";
}

TEST(StationTest, BoardsBeyondMaxDevicesAreSaidRecordedAndNotTouched)
{
    fixture::TempDir dir;
    const auto package = testfiles::Package(testfiles::Pattern(700, 3));
    testfiles::Write(dir / "P.fw", package);
    const CliRun run = Shell(dir, kDevsim + " --state state --count 4 --mode loader -- " + kCli +
                                      " station --package P.fw --json out.jsonl --max-devices 2");
    EXPECT_EQ(run.exitCode, 75) << run.out << run.err;
    EXPECT_TRUE(run.Says("4 boards seen, 2 passed, 0 failed, 2 not started")) << run.out;
    EXPECT_FALSE(run.Says("all passed"));
    int written = 0;
    for (const char* device : {"1", "2", "3", "4"}) written += Finishes(dir, device);
    EXPECT_EQ(written, 2);
    int notStarted = 0;
    for (const auto& r : Records(dir)) notStarted += r["outcome"]["name"] == "not-started";
    EXPECT_EQ(notStarted, 2);
    ExpectTraced(Records(dir), package, nullptr);
}

TEST(StationTest, OnlyThePortsNamedAreServedAndANamedPortMissingIsSaid)
{
    // Blanks around the names are the operator's, not part of them.
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    // Port 9-9 never gets a board, so without --max-devices 2 the station would go on waiting for
    // one.
    const CliRun run = Shell(dir, kDevsim + " --state state --count 3 --mode loader -- " + kCli +
                                      " station --device '1-2, 1-3 ,9-9' --package P.fw --json out.jsonl "
                                      "--max-devices 2");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The board on 1-1 is named in a line of its own but is not part of the count of boards seen.
    EXPECT_TRUE(run.Says("2 boards seen, 2 passed")) << run.out;
    EXPECT_TRUE(run.Says("port 9-9 (--device) has no board on it now")) << run.out;
    // The list is printed as it was understood, without the blanks, so the operator can compare it
    // with what was meant.
    EXPECT_TRUE(run.Says("port 1-1 SN 0001: not served by this station (--device 1-2,1-3,9-9)")) << run.out;
    EXPECT_EQ(Finishes(dir, "1"), 0);
    EXPECT_EQ(Finishes(dir, "2"), 1);
    EXPECT_EQ(Finishes(dir, "3"), 1);
}

TEST(StationTest, OneSerialOnBoardsPresentTogetherTellsNothingApart)
{
    // Told the serials are unique, the line shows otherwise: said, and each
    // board present written once (the rule stands for boards to come).
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const CliRun run = Shell(dir, kDevsim + " --state state --count 2 --mode loader --serial SAME -- " + kCli +
                                      " station --unique-serials --package P.fw --json out.jsonl --max-devices 2");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("though this line says its serial numbers are unique")) << run.out;
    EXPECT_EQ(Records(dir).size(), 2u);
    for (const char* device : {"1", "2"}) EXPECT_TRUE(Holds(Memory(dir, device), image)) << device;
}

TEST(StationTest, ABoardThatPassedIsNotWrittenAgainWhenSwappedBackIn)
{
    // A unique serial that passed is done, whatever port or time it comes back at.
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    const std::string station = kCli + " station --unique-serials --package P.fw --json out.jsonl";
    ASSERT_EQ(Shell(dir, kDevsim + " --state state --mode loader -- " + station + " --max-devices 1").exitCode, 0);
    // The next station is started with the same record log: the board's serial passed with this package.
    const CliRun again = Interrupted(dir, kDevsim + " --state state --mode loader -- " + station, "korvel-cli", 2);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(again.Says("1 board(s) already upgraded with this package")) << again.out;
    EXPECT_TRUE(again.Says("already upgraded with this package (the record log says so)")) << again.out;
    EXPECT_EQ(Finishes(dir, ""), 0) << "not written again";
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["outcome"]["name"], "already-upgraded");
    // --again writes it anyway; another package is another matter.
    const CliRun forced =
        Shell(dir, kDevsim + " --state state --mode loader -- " + station + " --again --max-devices 1");
    EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
    EXPECT_EQ(Finishes(dir, ""), 1);
}

TEST(StationTest, OddLinesOfTheRecordLogAreSkippedAndCountedNeverFatal)
{
    // A log that others wrote to as well: a field of another type, a line
    // that is no JSON, one far too long to be a record. None ends the
    // station; each is counted in the banner, and the long line is not held
    // whole. The board that passed is still known.
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    const std::string station = kCli + " station --unique-serials --package P.fw --json out.jsonl --max-devices 1";
    ASSERT_EQ(Shell(dir, kDevsim + " --state state --mode loader -- " + station).exitCode, 0);
    const std::string passed = ReadText(dir / "out.jsonl");
    // The memory of a station that reads the log without the long line, for
    // comparison (the sanitizers' build's own is large).
    const std::string timed = kDevsim + " --state state --mode loader -- /usr/bin/time -o peak.txt -f %M " + station;
    ASSERT_EQ(Shell(dir, timed).exitCode, 0);
    const long plain = std::stol(ReadText(dir / "peak.txt"));
    {
        std::ofstream log(dir / "out.jsonl", std::ios::binary | std::ios::trunc);
        log << "{\"serial\":\"0009\",\"outcome\":{\"name\":\"success\"},\"sha256\":12}\n"
            << "not json at all\n"
            << "{\"procedure\":\"list\",\"port\":\"1-1\",\"state\":\"mode word 0x10020100 (loader)\"}\n"
            << "{\"note\":\"" << std::string(48u << 20, 'x') << "\"}\n"
            << passed;
    }
    const CliRun again = Shell(dir, timed);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(again.Says("station: 3 line(s) of out.jsonl are no record it can read, and were skipped")) << again.out;
    EXPECT_TRUE(again.Says("already upgraded with this package (the record log says so)")) << again.out;
    EXPECT_EQ(Finishes(dir, ""), 0) << "not written again";
    EXPECT_LT(std::stol(ReadText(dir / "peak.txt")) - plain, 16 * 1024) << "KiB: the 48 MiB line was not read whole";
}

TEST(StationTest, TheRecordLogIsNeverAnInputNorALinksTarget)
{
    fixture::TempDir dir;
    const auto package = testfiles::Package(testfiles::Pattern(700, 3));
    testfiles::Write(dir / "P.fw", package);
    std::ofstream(dir / "other.txt") << "keep";
    fs::create_symlink("other.txt", dir / "link.jsonl");
    fs::create_hard_link(dir / "P.fw", dir / "alias.jsonl");
    const struct {
        const char* json;
        int exitCode;
        const char* says;
    } cases[] = {
        {"P.fw", 64, "the record log P.fw is the package P.fw: name another file for the records"},
        {"alias.jsonl", 64, "is the package P.fw"},
        {"link.jsonl", 73, "it is a symbolic link; name the file itself"},
    };
    for (const auto& c : cases) {
        const CliRun run = Shell(dir, kDevsim + " --state state --mode loader -- " + kCli +
                                          " station --package P.fw --max-devices 1 --json " + c.json);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.json << "\n" << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says)) << c.json << "\n" << run.out << run.err;
    }
    EXPECT_EQ(ReadText(dir / "P.fw"), std::string(package.begin(), package.end())) << "the package is as it was";
    EXPECT_EQ(ReadText(dir / "other.txt"), "keep") << "the link's target too";
    EXPECT_EQ(Finishes(dir, ""), 0) << "nothing written to the board";
}

TEST(StationTest, FilesPlantedInTheTemporaryFolderNeitherFakeNorBlockAClaim)
{
    // The names lock files once had, as another user could leave them: a
    // link to nowhere, a file nobody may open. The claims are no files, so
    // the board is written as on a clean computer.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const CliRun run =
        Shell(dir,
              "for n in korvel-port-1-1 korvel-station-port-1-1 korvel-port-1-1.lock korvel-station-port-1-1.lock; "
              "do ln -s /nonexistent/x \"$TMPDIR/$n\"; done; : > \"$TMPDIR/korvel-1-1\"; chmod 000 "
              "\"$TMPDIR/korvel-1-1\"; " +
                  kDevsim + " --state state --mode loader -- " + kCli +
                  " station --package P.fw --json out.jsonl --max-devices 1");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("1 board seen, 1 passed")) << run.out;
    EXPECT_TRUE(Holds(Memory(dir, ""), image));
}

TEST(StationTest, ExpectSha256RefusesAnotherPackage)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    // 64 hexadecimal digits, the right form for a SHA-256, so the run is refused for the mismatch
    // and not for a malformed option.
    const std::string wrong(64, 'a');
    const CliRun run = OnDevice(dir, "--mode loader", "station --package P.fw --expect-sha256 " + wrong);
    EXPECT_EQ(run.exitCode, 65) << run.out << run.err;
    EXPECT_TRUE(run.Says("not the " + wrong + " expected")) << run.out;
    EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "no frame was sent";
}

TEST(StationTest, ExpectSha256VouchesForTheModuleTooAndSaysSo)
{
    fixture::TempDir dir;
    const auto package = testfiles::Package(testfiles::Pattern(700, 3));
    const std::string module = testfiles::Hex(0x08010000, testfiles::Pattern(100, 2));
    testfiles::Write(dir / "P.fw", package);
    testfiles::Write(dir / "M.hex", module);
    const std::string packageHash = korvel::Sha256Hex(package.data(), package.size());
    const std::string moduleHash =
        korvel::Sha256Hex(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
    // The package alone vouches for nothing the module writes.
    const CliRun partial =
        OnDevice(dir, "--mode loader", "station --package P.fw --hex M.hex --expect-sha256 " + packageHash);
    EXPECT_EQ(partial.exitCode, 64) << partial.out << partial.err;
    EXPECT_TRUE(partial.Says("gives no hash for the module M.hex")) << partial.out;
    EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "no frame was sent";
    const CliRun whole = OnDevice(
        dir, "--mode loader",
        "station --package P.fw --hex M.hex --max-devices 1 --expect-sha256 " + packageHash + "," + moduleHash);
    EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
    EXPECT_TRUE(whole.Says("station: hashes as expected (--expect-sha256)")) << whole.out;
}

namespace {

// COMMAND on the emulated bus (5 s of blocks to write, in its loader), its
// station killed (SIGKILL) half a second after its worker started.
CliRun StationKilledWhileItWrites(const fixture::TempDir& dir, const std::string& command)
{
    return Shell(dir,
                 InSession(kDevsim + " --state state --mode loader --fault late=0xc1:20 -- sh -c \"" + command + "\"",
                           AwaitProcess(true) + "sleep 0.5; " +
                               EachKorvelCli(false, "[ \"$5\" != \"$1\" ] && kill -9 $1 && echo killed")));
}

}  // namespace

TEST(StationTest, KilledStationLosesNoRecordAndItsSuccessorWritesNoBoardTwice)
{
    // The station dies (SIGKILL) while its worker writes (5 s of blocks);
    // the worker finishes its board and writes its record itself. The
    // emulated bus stays up (the shell goes on) while the orphaned worker runs.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(64 * 1024, 6);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const std::string station = kCli + " station --package P.fw --json out.jsonl";
    const CliRun run = StationKilledWhileItWrites(dir, station + " --max-devices 1; sleep 10");
    EXPECT_TRUE(run.Says("killed")) << run.out << run.err;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 1u) << run.out << run.err;
    EXPECT_EQ(records[0]["outcome"]["name"], "success");
    EXPECT_TRUE(Holds(Memory(dir), image));
    const CliRun next =
        Interrupted(dir, kDevsim + " --state state -- " + station + " --unique-serials", "korvel-cli", 2);
    EXPECT_EQ(Finishes(dir, ""), 0) << "the successor writes the board again\n" << next.out;
}

TEST(StationTest, AStationStartedWhileAnOrphanedWorkerWritesWaitsForIt)
{
    // The station dies (SIGKILL) while its worker writes, and a new one is
    // started at once on the same bus: it starts no job on that board until
    // the orphaned worker has finished it.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(64 * 1024, 6);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const std::string station = kCli + " station --package P.fw --json out.jsonl --max-devices 1";
    const CliRun run = StationKilledWhileItWrites(dir, station + "; " + station);
    EXPECT_TRUE(run.Says("killed")) << run.out << run.err;
    EXPECT_TRUE(run.Says("a job of an earlier station still holds this port")) << run.out;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u) << run.out << run.err;
    for (const auto& r : records) EXPECT_EQ(r["outcome"]["name"], "success") << r.dump();
    EXPECT_TRUE(Holds(Memory(dir), image));
}

TEST(StationTest, CtrlCOnceFinishesEveryBoard)
{
    // The whole process group gets the Ctrl-C, as from a terminal: both boards are finished.
    const auto image = testfiles::Pattern(64 * 1024, 7);  // 256 blocks, each answered 20 ms late: 5 s of writing
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    // The signal is timed from the first worker's start, so at 1.5 s of about 5 s the writing is
    // under way.
    const CliRun run = Interrupted(dir,
                                   kDevsim + " --state state --count 2 --mode loader --fault late=0xc1:20 -- " + kCli +
                                       " station --package P.fw --json out.jsonl",
                                   "worker", 1.5);
    // Finishing what was begun counts as a normal end, so one Ctrl-C does not turn the exit code
    // into a failure.
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("no new board is taken")) << run.out;
    for (const char* device : {"1", "2"}) EXPECT_TRUE(Holds(Memory(dir, device), image)) << device;
    // The full length in every record rules out that a worker stopped early and was still counted
    // as passed.
    for (const auto& r : Records(dir)) EXPECT_EQ(r["bytesAcknowledged"], image.size());
}

TEST(StationTest, CtrlCTwiceStopsEachBoardBetweenBlocks)
{
    const auto image = testfiles::Pattern(64 * 1024, 7);
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    // The second signal comes about 1.8 s after a worker started; at 20 ms or more for each block
    // that is at most some 90 of 256, so each board is caught between its first block and its
    // last.
    const CliRun run = Interrupted(dir,
                                   kDevsim + " --state state --count 2 --mode loader --fault late=0xc1:20 -- " + kCli +
                                       " station --package P.fw --json out.jsonl",
                                   "worker", 1.5, 0.3);
    // 130 is 128 + 2, the customary code for an end by SIGINT.
    EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
    EXPECT_TRUE(run.Says("in its loader, half written")) << run.out;
    const auto records = Records(dir);
    // Both interrupted boards have a record, so the log shows afterwards which ones were left half
    // written.
    ASSERT_EQ(records.size(), 2u) << run.out;
    for (const auto& r : records) {
        EXPECT_EQ(r["outcome"]["name"], "interrupted") << r.dump();
        // The two bounds together show a stop in mid-write: 0 would mean that it came before the
        // first block, the full size that it was not obeyed.
        EXPECT_GT(r["bytesAcknowledged"], 0);
        EXPECT_LT(r["bytesAcknowledged"], image.size());
    }
}

TEST(StationTest, CtrlCInASingleRunFinishesOnceAndStopsTwice)
{
    const auto image = testfiles::Pattern(64 * 1024, 7);
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    const std::string single =
        kDevsim + " --state state --mode loader --fault late=0xc1:20 -- " + kCli + " firmware --json out.jsonl";
    const CliRun once = Interrupted(dir, single, "korvel-cli", 1.5);
    EXPECT_EQ(once.exitCode, 0) << once.out << once.err;
    // Has to be checked before the second run, which writes to the same state directory and stops
    // halfway.
    EXPECT_TRUE(Holds(Memory(dir), image));
    // The same command again; the second signal 0.2 s after the first is all that changes the
    // outcome from 0 to 130.
    const CliRun twice = Interrupted(dir, single, "korvel-cli", 1.5, 0.2);
    EXPECT_EQ(twice.exitCode, 130) << twice.out << twice.err;
    EXPECT_TRUE(twice.Says("half written")) << twice.out;
}

TEST(StationTest, AnInterruptedModuleSaysTheFirmwareIsComplete)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(0x3000, 8)));
    // The module's 0x3000 bytes are 48 blocks, and at 40 ms each they take at least 1.9 s. The
    // second signal at 1.7 s comes before the end with little to spare, so a shorter module or
    // delay would let the run finish.
    const CliRun run = Interrupted(
        dir,
        kDevsim + " --state state --mode loader --fault late=0xc1:40 -- " + kCli + " debug-module --json out.jsonl",
        "korvel-cli", 1.5, 0.2);
    EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
    EXPECT_TRUE(run.Says("reset into its firmware; its debug module is half written")) << run.out;
    // This procedure writes the module and not the firmware, so the advice given for a
    // half-written firmware would mislead the operator.
    EXPECT_FALSE(run.Says("in its loader")) << run.out;
}

TEST(StationTest, AWorkerKilledMidWriteKeepsWhatItReportedAndSaid)
{
    // A worker killed mid-write: its record holds what it reported, not 0,
    // and the last thing it wrote to its standard error.
    const auto image = testfiles::Pattern(64 * 1024, 8);
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    // The line is put into the worker's standard error from outside, through /proc/PID/fd/2, and
    // must be written before the kill, while that path still exists. Only workers are picked, so
    // the station lives on to report the loss.
    const CliRun run = Shell(dir, InSession(kDevsim + " --state state --mode loader --fault late=0xc1:20 -- " + kCli +
                                                " station --package P.fw --json out.jsonl --max-devices 1",
                                            AwaitProcess(true) + "sleep 1.5; " +
                                                EachKorvelCli(true, "echo 'last words' >> /proc/$1/fd/2; kill -9 $1")));
    EXPECT_EQ(run.exitCode, 74) << run.out << run.err;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"]["name"], "worker-failed");
    // The worker died without handing over a record, so this figure can come only from the
    // progress it had reported while writing.
    EXPECT_GT(records[0]["bytesAcknowledged"], 0);
    // value() gives the empty string when the key is absent, so a missing text shows as a failed
    // comparison and not as an exception.
    EXPECT_EQ(records[0].value("workerSaid", ""), "last words");
    EXPECT_TRUE(run.Says("it said: last words")) << run.out;
}

TEST(StationTest, StartedWithSigchldIgnoredItStillSeesItsWorkerEnd)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(600, 1)));
    // An ignored signal stays ignored across exec. While SIGCHLD is ignored, the kernel discards
    // ended children and a wait for one fails with ECHILD, so a station that left this setting as
    // it found it could not learn its worker's exit code.
    const CliRun run = Shell(dir, kDevsim + " --state state --mode loader -- sh -c \"trap '' CHLD; exec " + kCli +
                                      " station --package P.fw --json out.jsonl --max-devices 1\"");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Records(dir).size(), 1u);
}

TEST(StationTest, TwoProgramsOnOnePortDoNotShareTheBoard)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(64 * 1024, 9);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    testfiles::Write(dir / "second.fw", testfiles::Package(image));
    // The first holds the board for about 5 s of writing; the second's ten tries fall within it.
    const CliRun run = Shell(dir, kDevsim + " --state state --mode loader --fault late=0xc1:20 -- sh -c '" + kCli +
                                      " firmware --json a.jsonl & sleep 1.5; " + kCli +
                                      " firmware --package second.fw --json b.jsonl; echo second=$?; wait $!; "
                                      "echo first=$?'");
    EXPECT_TRUE(run.Says("first=0")) << run.out << run.err;
    // The second gives up with the code for an unreachable device, while the first goes on
    // undisturbed to 0.
    EXPECT_TRUE(run.Says("second=69")) << run.out;
    EXPECT_TRUE(run.Says("interface busy")) << run.out;
    // Both packages hold the same image, so this shows that the memory is whole, not whose bytes
    // it has.
    EXPECT_TRUE(Holds(Memory(dir), image));
}

namespace {

std::string Sha256Of(const std::string& text)
{
    return korvel::Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A job for P.fw and M.hex in DIR/line, with `extra` fields.
std::string WriteJob(const fixture::TempDir& dir, const std::string& packageHash, const std::string& moduleHash,
                     const std::string& extra = "")
{
    const std::string job = "{\"package\": {\"file\": \"P.fw\", \"sha256\": \"" + packageHash +
                            "\"}, \"module\": {\"file\": \"M.hex\", \"sha256\": \"" + moduleHash + "\"}" + extra + "}";
    testfiles::Write(dir / "line" / "job.json", job);
    return job;
}

}  // namespace

TEST(StationTest, AJobRunsAsItStandsAndItsRecordsNameIt)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(3000, 5);
    const auto package = testfiles::Package(image);
    const std::string module = testfiles::Hex(0x08010000, testfiles::Pattern(100, 2));
    std::filesystem::create_directories(dir / "line");
    testfiles::Write(dir / "line" / "P.fw", package);
    testfiles::Write(dir / "line" / "M.hex", module);
    const std::string job = WriteJob(dir, korvel::Sha256Hex(package.data(), package.size()), Sha256Of(module),
                                     ", \"ports\": [{\"port\": \"1-2\", \"name\": \"B\"}, {\"port\": \"1-1\"}], "
                                     "\"uniqueSerials\": true, \"records\": \"line.jsonl\", \"maxDevices\": 2");
    // Started from another folder: the job's files are found beside it.
    const CliRun run =
        Shell(dir, kDevsim + " --state state --count 3 --mode loader -- " + kCli + " station --job line/job.json");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("station: job line/job.json, SHA-256 " + Sha256Of(job) + ": run as it stands")) << run.out;
    EXPECT_TRUE(run.Says("station: hashes as expected (the job's)")) << run.out;
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadText(dir / "line" / "line.jsonl"));
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    std::map<std::string, std::string> outcomes;
    for (const auto& r : records) {
        outcomes[r["port"]] = r["outcome"]["name"];
        EXPECT_EQ(r["station"]["job"], "line/job.json") << r;
        EXPECT_EQ(r["station"]["jobSha256"], Sha256Of(job)) << r;
        EXPECT_EQ(r["packageFileSha256"], korvel::Sha256Hex(package.data(), package.size())) << r;
        EXPECT_EQ(r["moduleFileSha256"], Sha256Of(module)) << r;
    }
    EXPECT_EQ(outcomes,
              (std::map<std::string, std::string>{{"1-1", "success"}, {"1-2", "success"}, {"1-3", "not-served"}}));
    EXPECT_TRUE(Holds(Memory(dir, "2"), image));
}

TEST(StationTest, AJobIsRefusedWhereItsFilesOrItsFieldsAreNotWhatItSays)
{
    fixture::TempDir dir;
    const auto package = testfiles::Package(testfiles::Pattern(700, 3));
    const std::string module = testfiles::Hex(0x08010000, testfiles::Pattern(100, 2));
    std::filesystem::create_directories(dir / "line");
    testfiles::Write(dir / "line" / "P.fw", package);
    testfiles::Write(dir / "line" / "M.hex", module);
    const std::string packageHash = korvel::Sha256Hex(package.data(), package.size());
    const std::string wrong(64, 'b');
    const struct {
        const char* name;
        std::string packageHash, moduleHash, extra, args;
        int exitCode;
        std::string says;
    } cases[] = {
        {"another package", wrong, Sha256Of(module), "", "", 65,
         "line/P.fw has SHA-256 " + packageHash + ", not the " + wrong + " expected by the job line/job.json"},
        {"another module", packageHash, wrong, "", "", 65,
         "M.hex has SHA-256 " + Sha256Of(module) + ", not the " + wrong + " expected by the job"},
        {"a hash that is none", "123", Sha256Of(module), "", "", 65, "needs \"sha256\""},
        {"a field misspelt", packageHash, Sha256Of(module), ", \"maxDevice\": 3", "", 65,
         "unknown field \"maxDevice\""},
        {"a port twice", packageHash, Sha256Of(module), ", \"ports\": [{\"port\": \"1-1\"}, {\"port\": \"1-1\"}]", "",
         65, "names 1-1 twice"},
        {"an option the job names", packageHash, Sha256Of(module), "", " --device 1-1", 64,
         "--device cannot be given with --job"},
        {"a package beside the job", packageHash, Sha256Of(module), "", " --package line/P.fw", 64,
         "--job excludes --package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteJob(dir, c.packageHash, c.moduleHash, c.extra);
        const CliRun run = OnDevice(dir, "--mode loader", "station --job line/job.json" + c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says)) << run.out << run.err;
        EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "no frame was sent";
    }
    const CliRun missing = WithoutDevice(dir, "station --job nowhere.json");
    EXPECT_EQ(missing.exitCode, 65);
    EXPECT_TRUE(missing.Says("job nowhere.json cannot be opened")) << missing.err;
}

TEST(StationTest, OnATerminalPassAndFailAreInColourUnlessNoColourIsAsked)
{
    // script(1) gives the station a terminal, as an operator's has.
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    const std::string station = kCli + " station --package P.fw --json out.jsonl --max-devices 2";
    const std::string devsim = kDevsim + " --state state --count 2 --mode loader --fault block-refuse=2@1-2 -- ";
    const CliRun coloured = Shell(dir, "script -qec \"" + devsim + station + "\" /dev/null");
    EXPECT_TRUE(coloured.Says("\x1b[1;32mPASS\x1b[0m port 1-1")) << coloured.out;
    EXPECT_TRUE(coloured.Says("\x1b[1;31mFAIL\x1b[0m port 1-2")) << coloured.out;
    std::filesystem::remove_all(dir / "state");
    std::filesystem::remove(dir / "out.jsonl");
    const CliRun plain = Shell(dir, "NO_COLOR=1 script -qec \"" + devsim + station + "\" /dev/null");
    EXPECT_TRUE(plain.Says("PASS port 1-1")) << plain.out;
    EXPECT_FALSE(plain.Says("\x1b[1;32m")) << plain.out;
}

TEST(StationTest, TwoStationsWithOverlappingPortsWriteEveryBoardOnceBetweenThem)
{
    // Boards that restart (firmware to loader and back) arriving over time;
    // both stations serve 1-2 and 1-3. Each ends at a Ctrl-C once four boards passed.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(6000, 4);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const std::string station = kCli + " station --package P.fw --device ";
    const CliRun run =
        Shell(dir, kDevsim + " --state state --count 4 --every 400 -- sh -c '" + station +
                       "1-1,1-2,1-3 --json a.jsonl > a.out 2>&1 & a=$!; " + station +
                       "1-2,1-3,1-4 --json b.jsonl > b.out 2>&1 & b=$!; n=0; "
                       "while [ $(cat a.jsonl b.jsonl 2>/dev/null | grep -c success) -lt 4 ] && [ $n -lt 600 ]; do "
                       "sleep 0.1; n=$((n+1)); done; sleep 1; kill -INT $a $b; wait $a; echo a=$?; wait $b; echo b=$?; "
                       "cat a.out b.out'");
    std::vector<nlohmann::json> records;
    for (const char* file : {"a.jsonl", "b.jsonl"}) {
        std::istringstream lines(ReadText(dir / file));
        for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    }
    std::map<std::string, int> passed;
    for (const auto& r : records) {
        // The ports outside a station's --device are said and recorded as not served.
        if (r["outcome"]["name"] == "not-served") continue;
        EXPECT_EQ(r["outcome"]["name"], "success") << r << "\n" << run.out;
        ++passed[r["port"]];
    }
    EXPECT_EQ(passed, (std::map<std::string, int>{{"1-1", 1}, {"1-2", 1}, {"1-3", 1}, {"1-4", 1}})) << run.out;
    for (const char* device : {"1", "2", "3", "4"}) {
        EXPECT_EQ(Finishes(dir, device), 1) << device << "\n" << run.out;
        EXPECT_TRUE(Holds(Memory(dir, device), image)) << device;
    }
    EXPECT_TRUE(run.Says("another station on this computer serves this port; left to it")) << run.out;
    EXPECT_FALSE(run.Says("FAIL")) << run.out;
}

TEST(RecordFileTest, ARecordThatCannotBeKeptStopsTheRunBeforeAnyDeviceIsTouched)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(600, 2)));
    ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
    // Four ways for a log to fail: /dev/full opens but refuses every write, a FIFO without a
    // reader would block an ordinary open for writing, a directory on the path is missing, and "."
    // is itself a directory.
    for (const char* log : {"/dev/full", "fifo", "missing/out.jsonl", "."}) {
        SCOPED_TRACE(log);
        const CliRun run = OnDevice(dir, "--mode loader", std::string("firmware --json ") + log);
        // The log has to be proved usable before the device is opened; afterwards a board could be
        // written with nothing to show for it.
        EXPECT_EQ(run.exitCode, 73) << run.out << run.err;
        EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "no frame was sent";
        const CliRun station = OnDevice(dir, "--mode loader", std::string("station --package STM32.fw --json ") + log);
        EXPECT_EQ(station.exitCode, 73) << station.out << station.err;
    }
}

TEST(RecordFileTest, ARecordLostAfterTheWorkIsAnErrorNotASilentSuccess)
{
    // The FIFO's reader leaves while the board is being written (about 1.3 s).
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(64 * 256, 3);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
    const CliRun run =
        Shell(dir, "{ sh -c 'exec 3<fifo; sleep 0.3' & sleep 0.1; " + kDevsim +
                       " --state state --mode loader --fault late=0xc1:20 -- " + kCli + " firmware --json fifo; }");
    // A write to a FIFO without a reader raises SIGPIPE, which by default ends the process; the
    // expected code 73 requires the program to survive it and report the error.
    EXPECT_EQ(run.exitCode, 73) << run.out << run.err;
    EXPECT_NE(run.err.find("the record could not be written"), std::string::npos) << run.err;
    EXPECT_TRUE(Holds(Memory(dir), image)) << "the work itself was done";
}

TEST(RecordFileTest, NamesThatAreNotUtf8AreWrittenEscapedAndOpened)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(600, 4);
    // The escape \xff ends at the dot; a hexadecimal digit in that place would be read as part of
    // it.
    testfiles::Write(dir / "P\xff.fw", testfiles::Package(image));
    const CliRun run = OnDevice(dir, "--mode loader", "firmware --package 'P\xff.fw' --json out.jsonl");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Holds(Memory(dir), image));
    const CliRun inspect = WithoutDevice(dir, "inspect 'P\xff.fw' --json out.jsonl");
    EXPECT_EQ(inspect.exitCode, 0) << inspect.out << inspect.err;
    const CliRun pinned =
        OnDevice(dir, "--mode loader", "firmware --package 'P\xff.fw' --device 'x\xfe' --json out.jsonl");
    // No such port exists, so the run fails, but it still leaves a record, and that record names
    // the port asked for.
    EXPECT_EQ(pinned.exitCode, 69) << pinned.out << pinned.err;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 3u);
    // The doubled backslash is C++ spelling: the record holds the visible text P\xFF.fw in place
    // of the raw byte.
    EXPECT_EQ(records[1]["file"], "P\\xFF.fw");
    EXPECT_EQ(records[2]["port"], "x\\xFE");
}

TEST(StationTest, ALineOfTwentyBoardsEachWrittenExactlyOnce)
{
    // The soak's short form (scripts/soak runs 200): a board every second on
    // fourteen ports, each pulled out a second before the one after it comes
    // (13 s on the port, more than a board's two procedures take even under
    // the sanitizers).
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(2048, 11);
    const auto module = testfiles::Pattern(100, 12);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    testfiles::Write(dir / "M.hex", testfiles::Hex(0x08010000, module));
    // With 14 ports and a board each second, the fifteenth board comes to a port whose first board
    // left a second earlier. Six ports are used twice, so the station has to tell a new board from
    // one returning after its restart.
    const CliRun run = Shell(dir, kDevsim + " --state state --count 14 --every 1000 --boards 20 -- " + kCli +
                                      " station --package P.fw --hex M.hex --json out.jsonl --max-devices 20");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("20 boards seen, 20 passed, 0 failed, 0 not started: all passed")) << run.out;
    const auto records = Records(dir);
    EXPECT_EQ(records.size(), 20u);
    std::set<std::string> serials;
    for (const auto& r : records) serials.insert(r["serial"].get<std::string>());
    // A set drops duplicates, so 20 records with 20 different serials leave no room for a board
    // recorded twice or left out.
    EXPECT_EQ(serials.size(), 20u) << "each board once";
    for (int k = 1; k <= 20; ++k) {
        const std::string board = std::to_string(k);
        const auto memory = Memory(dir, board);
        EXPECT_TRUE(Holds(memory, image)) << board;
        // The size is tested first because a missing dump would be indexed out of range; it then
        // counts as 0 and fails the comparison.
        EXPECT_EQ(memory.size() > 0x10000 ? memory[0x10000] : 0, 0x68) << "the stamped module, " << board;
        // The records could agree while a board was written a second time, so the wire log is
        // counted as well.
        EXPECT_EQ(Finishes(dir, board), 1) << "written once, " << board;
    }
}

namespace {

// Serial numbers as real loaders show them: the devsim arguments, and the
// station's (none: nothing told).
struct SerialBehaviour {
    const char* name;
    const char* devsim;
    const char* station;
    int ports;
    int boards;
};

void PrintTo(const SerialBehaviour& b, std::ostream* out) { *out << b.name; }

const SerialBehaviour kSerialBehaviours[] = {
    {"UniqueInEveryMode", "", "", 2, 4},
    {"TheLoadersOwnDerivedFromTheFirmwares", "--fault loader-serial=derived", "", 2, 4},
    {"OneInEveryLoader", "--fault loader-serial=LOADER0", "", 2, 4},
    {"NoneInTheLoader", "--fault no-serial-in=loader", "", 2, 4},
    {"NoneInTheFirmware", "--fault no-serial-in=firmware", "", 2, 4},
    {"NoneAtAll", "--no-serial", "", 2, 4},
    // They never meet on the bus, so nothing says the serials repeat.
    {"EqualOnEveryBoardOneAtATime", "--serial SAME", "", 1, 3},
    {"NewAtEachPowerUpAsTold", "--fault serial-per-power-up", "--serials-change", 2, 4},
};

class StationSerialsTest : public ::testing::TestWithParam<SerialBehaviour> {};

}  // namespace

TEST_P(StationSerialsTest, EveryBoardOfALineIsWrittenOnceWithItsModule)
{
    // Each board comes in its firmware and goes through three restarts of its
    // job's own, the one between the firmware and the module among them.
    const SerialBehaviour& b = GetParam();
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    testfiles::Write(dir / "M.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100, 2)));
    const std::string every = b.ports == 1 ? "7000" : "4000";
    const CliRun run = Shell(dir, kDevsim + " --state state --count " + std::to_string(b.ports) + " --every " + every +
                                      " --boards " + std::to_string(b.boards) + " " + b.devsim + " -- " + kCli +
                                      " station --package P.fw --hex M.hex --json out.jsonl --max-devices " +
                                      std::to_string(b.boards) + " " + b.station);
    const std::string n = std::to_string(b.boards);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says(n + " boards seen, " + n + " passed, 0 failed, 0 not started: all passed")) << run.out;
    const auto records = Records(dir);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(b.boards)) << run.out;
    for (const auto& r : records) {
        EXPECT_EQ(r["outcome"]["name"], "success") << r.dump();
        EXPECT_TRUE(r.contains("firmwareSerial") && r.contains("loaderSerial")) << "both modes seen: " << r.dump();
    }
    for (int k = 1; k <= b.boards; ++k) {
        const std::string board = std::to_string(k);
        const auto memory = Memory(dir, board);
        EXPECT_TRUE(Holds(memory, image)) << board;
        EXPECT_EQ(memory.size() > 0x10000 ? memory[0x10000] : 0, 0x68) << "the stamped module, " << board;
        EXPECT_EQ(Finishes(dir, board), 1) << "written once, " << board;
    }
}

INSTANTIATE_TEST_SUITE_P(Loaders, StationSerialsTest, ::testing::ValuesIn(kSerialBehaviours),
                         [](const ::testing::TestParamInfo<SerialBehaviour>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// One socket whose operator lifts each board this long after the reset that
// ends its job (in its restart, or once it is back) and puts in the next.
struct QuickOperator {
    SerialBehaviour serials;
    int liftMs;
};

void PrintTo(const QuickOperator& q, std::ostream* out) { *out << q.serials.name << " " << q.liftMs; }

std::vector<QuickOperator> QuickOperators()
{
    std::vector<QuickOperator> cases;
    for (const SerialBehaviour& b : kSerialBehaviours) {
        // One serial on every board is the ambiguity the README names: a
        // board put in during a restart shows the serial of the one lifted.
        if (std::string(b.name) == "EqualOnEveryBoardOneAtATime") continue;
        for (const int lift : {200, 1000}) cases.push_back({b, lift});
    }
    cases.push_back({{"UniqueAsTold", "", "--unique-serials", 1, 3}, 200});
    return cases;
}

class QuickOperatorTest : public ::testing::TestWithParam<QuickOperator> {};

}  // namespace

TEST_P(QuickOperatorTest, EveryBoardOfOneSocketIsWrittenOnce)
{
    // Nothing of a board lifted in its last restart is seen again, and the
    // next board in its place is no return of it, whatever the serials say.
    const QuickOperator& q = GetParam();
    constexpr int kBoards = 3;
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    testfiles::Write(dir / "M.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100, 2)));
    // The pause after a reset cut to what the emulated board needs: the lift's timing is the station's own.
    const CliRun run =
        Shell(dir, "KORVEL_TEST_RESTART_PAUSE_MS=400 " + kDevsim + " --state state --every 6000 --boards " +
                       std::to_string(kBoards) + " --lift " + std::to_string(q.liftMs) + " " + q.serials.devsim +
                       " -- " + kCli + " station --package P.fw --hex M.hex --json out.jsonl --max-devices " +
                       std::to_string(kBoards) + " " + q.serials.station);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("3 boards seen, 3 passed, 0 failed, 0 not started: all passed")) << run.out;
    for (int k = 1; k <= kBoards; ++k) {
        const std::string board = std::to_string(k);
        EXPECT_TRUE(Holds(Memory(dir, board), image)) << board << "\n" << run.out;
        EXPECT_EQ(Finishes(dir, board), 1) << "written once, " << board << "\n" << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Lifted, QuickOperatorTest, ::testing::ValuesIn(QuickOperators()),
                         [](const ::testing::TestParamInfo<QuickOperator>& info) {
                             return std::string(info.param.serials.name) + "_" + std::to_string(info.param.liftMs);
                         });

TEST(StationTest, SerialsNewAtEachPowerUpUntoldCostOneExtraWriteABoard)
{
    // Untold, a board's changed serial looks like a swap: it is written once
    // more, and said with the advice; back changed again as soon as its own
    // restart took, it is that board. Nothing is learned about the batch:
    // each board costs the one extra write.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    const CliRun run = Interrupted(dir,
                                   kDevsim + " --state state --every 9000 --boards 3 --fault serial-per-power-up -- " +
                                       kCli + " station --package P.fw --json out.jsonl",
                                   "korvel-cli", 25);
    EXPECT_TRUE(run.Says("say so (--serials-change")) << run.out;
    for (const char* board : {"1", "2", "3"}) {
        EXPECT_EQ(Finishes(dir, board), 2) << board << "\n" << run.out;
        EXPECT_TRUE(Holds(Memory(dir, board), image)) << board;
    }
}

TEST(StationTest, ABoardSwappedBetweenTheFirmwareAndTheModuleGetsAJobOfItsOwn)
{
    // Pulled as its firmware restarts before the module: the worker will not
    // take the board put in its place for its own, writes it nothing, and
    // that board gets a job of its own.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    testfiles::Write(dir / "M.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100, 2)));
    const CliRun run = Shell(dir, kDevsim + " --state state --fault restart-ms=1500 --swap 1-1:reset2 -- " + kCli +
                                      " station --package P.fw --hex M.hex --json out.jsonl --max-devices 2");
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u) << run.out << run.err;
    EXPECT_EQ(records[0]["outcome"]["name"], "device-gone") << records[0].dump();
    ASSERT_TRUE(records[0].contains("otherBoard")) << "the swap came in its restart: " << records[0].dump();
    EXPECT_EQ(records[0]["otherBoard"]["serial"], "0002") << records[0].dump();
    EXPECT_EQ(records[1]["outcome"]["name"], "success") << records[1].dump();
    EXPECT_EQ(records[1]["serial"], "0002");
    EXPECT_TRUE(Holds(Memory(dir, "1"), image)) << "the first board has its firmware";
    EXPECT_NE(Memory(dir, "1").at(0x10000), 0x68) << "and no module";
    EXPECT_EQ(Finishes(dir, "2"), 1) << run.out;
    EXPECT_EQ(Memory(dir, "2").at(0x10000), 0x68) << "the board put in its place, by its own job";
}

TEST(StationTest, AFirmwareRestartLongerThanTheWaitEndsTheJobBeforeTheModule)
{
    // The board's restart into its new firmware takes 12 s: the job says
    // so, and writes nothing of the module to a board that is not back.
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 3);
    testfiles::Write(dir / "P.fw", testfiles::Package(image));
    testfiles::Write(dir / "M.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100, 2)));
    const CliRun run = Shell(dir, kDevsim + " --state state --mode loader --fault restart-ms=12000 -- " + kCli +
                                      " station --package P.fw --hex M.hex --json out.jsonl --max-devices 1");
    EXPECT_EQ(run.exitCode, 74) << run.out << run.err;
    EXPECT_TRUE(run.Says("the device did not come back after its restart into it; the debug module was not written"))
        << run.out;
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 1u) << run.out;
    EXPECT_EQ(records[0]["outcome"]["name"], "device-did-not-return");
    const auto memory = Memory(dir);
    EXPECT_TRUE(Holds(memory, image));
    EXPECT_NE(memory.at(0x10000), 0x68) << "no module";
    EXPECT_EQ(ReadText(dir / "state" / "wire.log").find("c1 00 00 01 08"), std::string::npos)
        << "no block at 0x08010000 was sent";
}

TEST(StationTest, AStationHeldUpInItsOutputStillTellsARestartFromAnotherBoard)
{
    // The station's standard output is a full pipe that nobody reads until
    // 3 s after the first board's record is in the log: its PASS line,
    // printed as its worker's end is read, waits. Meanwhile the second
    // board's job (slow to connect: its first pings go unanswered) restarts
    // it, and it is back: the worker's "restart" was written before the look
    // that shows the board back, and is taken first.
    fixture::TempDir dir;
    const auto package = testfiles::Package(testfiles::Pattern(700, 3));
    testfiles::Write(dir / "P.fw", package);
    const std::string banner = "station: package P.fw, " + std::to_string(package.size()) + " bytes, SHA-256 " +
                               korvel::Sha256Hex(package.data(), package.size()) +
                               "\nstation: records to out.jsonl\n"
                               "station: waiting for 0483:5757 devices (Ctrl-C ends)\n"
                               "port 1-1 SN 0001: upgrading\n"
                               "port 1-2 SN 0002: upgrading\n";
    // The pipe holds 64 KiB: it is filled so that just the lines before the PASS fit.
    const std::string fill = std::to_string(65536 - banner.size());
    // The station's own exit status is kept in a file: a pipeline's is its
    // reader's (and under the sanitizers its helpers' exits say leaks).
    const CliRun run = Shell(dir, "{ head -c " + fill + " /dev/zero; " + kDevsim +
                                      " --state state --count 2 --every 1000 --fault silent-pings=6@1-2 -- " + kCli +
                                      " station --package P.fw --json out.jsonl --max-devices 2; echo $? > status; } | "
                                      "{ while [ ! -s out.jsonl ]; do sleep 0.05; done; sleep 3; cat; }");
    EXPECT_EQ(ReadText(dir / "status"), "0\n") << run.out << run.err;
    EXPECT_TRUE(run.Says("2 boards seen, 2 passed, 0 failed, 0 not started: all passed")) << run.out;
    EXPECT_FALSE(run.Says("another board")) << run.out;
    EXPECT_EQ(Finishes(dir, "1"), 1);
    EXPECT_EQ(Finishes(dir, "2"), 1);
}

// A serial number is the device's own text: one holding an escape sequence
// and a newline is shown escaped by list, a single run and the station (it
// can neither colour the terminal nor add a line), and the record keeps it exactly.
TEST(DeviceTextTest, ASerialNumberWithControlCharactersIsShownEscapedAndRecordedExactly)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    const std::string serial = "A\x1b[31mB\nC\\";
    const std::string shown = "SN A\\x1b[31mB\\x0aC\\\\";
    const std::string devsim =
        kDevsim + " --state state --mode loader --serial \"$(printf 'A\\033[31mB\\nC\\\\')\" -- ";
    for (const std::string& command : {kCli + " list", kCli + " firmware P.fw --json out.jsonl",
                                       kCli + " station --package P.fw --max-devices 1 --json out.jsonl"}) {
        SCOPED_TRACE(command);
        const CliRun run = Shell(dir, devsim + command);
        EXPECT_TRUE(run.Says(shown)) << run.out << run.err;
        EXPECT_EQ((run.out + run.err).find('\x1b'), std::string::npos) << run.out << run.err;
        for (const std::string& line : SplitLines(run.out + run.err)) {
            EXPECT_NE(line.rfind("C\\", 0), 0u) << "a line of the device's own: " << line;
        }
    }
    const auto records = Records(dir);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r["serial"], serial) << r.dump();
}

// The station's work folder holds a copy of the firmware: it is this user's
// alone (0700, the copy 0600) under a name nobody can take first, and a
// stale one is removed only when it is this user's and its station is gone.
TEST(StationWorkFolderTest, IsPrivateAndAnotherUsersFolderNeitherBlocksNorIsRemoved)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "P.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    fs::create_directories(dir / "tmp");
    // Left by stations long gone (process 999999 is none): one of this user's, one of another's.
    const bool otherUser = ::geteuid() == 0;  // only root can give a folder away
    for (const char* name : {"korvel-station-999999-mine", "korvel-station-999998-theirs"}) {
        fs::create_directories(dir / "tmp" / name);
        ASSERT_EQ(std::system(("touch -d '2 hours ago' '" + (dir / "tmp" / name).string() + "'").c_str()), 0);
    }
    if (otherUser) {
        ASSERT_EQ(::chown((dir / "tmp" / "korvel-station-999998-theirs").c_str(), 65534, 65534), 0);
    }
    // Another user made the name the station's pid would once have given
    // (exec keeps the shell's pid); while a board's erase keeps the station
    // busy, its own folder is looked at.
    const CliRun run = Shell(
        dir, kDevsim +
                 " --state state --mode loader --fault erase-ms=1500 -- sh -c '"
                 "mkdir \"$TMPDIR/korvel-station-$$\" && " +
                 (otherUser ? std::string("chown 65534:65534 \"$TMPDIR/korvel-station-$$\" && ") : std::string()) +
                 "(n=0; while [ $n -lt 100 ]; do for f in \"$TMPDIR\"/korvel-station-$$-*; do "
                 "[ -f \"$f/package.fw\" ] && stat -c %a \"$f\" \"$f/package.fw\" > modes.txt && exit 0; done; "
                 "sleep 0.05; n=$((n+1)); done) & exec " +
                 kCli + " station --package P.fw --max-devices 1'");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(ReadText(dir / "modes.txt"), "700\n600\n") << run.out;
    EXPECT_FALSE(fs::exists(dir / "tmp" / "korvel-station-999999-mine")) << "this user's, its station gone";
    EXPECT_EQ(fs::exists(dir / "tmp" / "korvel-station-999998-theirs"), otherUser) << "another user's stays";
    int own = 0;
    for (const auto& entry : fs::directory_iterator(dir / "tmp")) {
        const std::string name = entry.path().filename().string();
        own += name.rfind("korvel-station-", 0) == 0 && name.find("-999") == std::string::npos &&
               name.find(".lock") == std::string::npos && fs::is_directory(entry) && !fs::is_empty(entry);
    }
    EXPECT_EQ(own, 0) << "its own folder is gone once it ended";
}
