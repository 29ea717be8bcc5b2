// A line of stations on one ledger, as a line runs it: korvel-cli stations
// on emulated buses of their own (as on computers of their own), sharing a
// PostgreSQL server the test starts. Each board of a unique-serial line is
// written once across them, every record is in the ledger once, and only an
// approved job runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "ledger/db.h"
#include "ledger/ledger.h"
#include "pg_server.h"
#include "test_files.h"
#include "upgrade/sha256.h"

using namespace clirun;
namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<nlohmann::json> Records(const fs::path& journal)
{
    std::vector<nlohmann::json> records;
    for (const std::string& line : SplitLines(ReadText(journal))) {
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_object() && r.contains("outcome")) records.push_back(r);
    }
    return records;
}

bool Holds(const std::vector<std::uint8_t>& memory, const std::vector<std::uint8_t>& image)
{
    return memory.size() >= image.size() && std::equal(image.begin(), image.end(), memory.begin());
}

// A line: its server, its package and an approved job in a folder of each station's own.
class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok()) << server.why();
        image = testfiles::Pattern(16 * 1024, 7);
        package = testfiles::Package(image);
        url = server.Url();
    }

    // The job in `dir`, approved in the ledger unless `approve` is false; its file name.
    std::string Job(const fixture::TempDir& dir, const std::string& extra = "", bool approve = true,
                    const std::string& name = "job.json")
    {
        testfiles::Write(dir / "P.fw", package);
        const std::string job = "{\"package\": {\"file\": \"P.fw\", \"sha256\": \"" +
                                korvel::Sha256Hex(package.data(), package.size()) +
                                "\"}, \"uniqueSerials\": true, \"records\": \"line.jsonl\"" + extra + "}";
        testfiles::Write(dir / name, job);
        if (approve) {
            const CliRun run = WithoutDevice(dir, "job approve " + Quoted(name) + " --ledger " + Quoted(url));
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        }
        return name;
    }

    // A station named `name` on a bus of its own, with `devsim` boards.
    CliRun Station(const fixture::TempDir& dir, const std::string& name, const std::string& devsim,
                   const std::string& job = "job.json")
    {
        return Shell(dir, kDevsim + " --state state " + devsim + " -- " + kCli + " station --job " + Quoted(job) +
                              " --name " + name + " --ledger " + Quoted(url));
    }

    std::string Sql(const std::string& sql) { return server.Psql(sql); }

    pgtest::PgServer server;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> package;
    std::string url;
};

TEST_F(LineTest, ABoardPassedAtOneStationIsNotWrittenAgainAtTheNext)
{
    fixture::TempDir first;
    fixture::TempDir second;
    // A job file whose name is hostile text: it reaches the ledger as data.
    const std::string hostile = "it's \"a\";b\\c.json";
    Job(first, ", \"maxDevices\": 3", true, hostile);
    Job(second, ", \"maxDevices\": 4", true, hostile);
    const CliRun one = Station(first, "station-1", "--count 3", hostile);
    EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
    EXPECT_TRUE(one.Says("ledger")) << one.out;
    // The same three boards moved to the next station, and a fourth.
    const CliRun two = Station(second, "station-2", "--count 4", hostile);
    EXPECT_EQ(two.exitCode, 0) << two.out << two.err;
    for (const char* serial : {"0001", "0002", "0003"}) {
        EXPECT_TRUE(two.Says(std::string("SN ") + serial + ": already upgraded at station-1 (")) << two.out;
    }
    for (int k = 1; k <= 3; ++k) EXPECT_FALSE(Holds(Memory(second, std::to_string(k)), image)) << "board " << k;
    EXPECT_TRUE(Holds(Memory(second, "4"), image));
    EXPECT_EQ(Sql("SELECT board_serial, count(*) FROM korvel.records WHERE outcome = 'success' "
                  "GROUP BY board_serial ORDER BY 1"),
              "0001|1\n0002|1\n0003|1\n0004|1\n");
    // Every record of both journals, once.
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.records"),
              std::to_string(Records(first / "line.jsonl").size() + Records(second / "line.jsonl").size()) + "\n");
    EXPECT_EQ(Sql("SELECT count(DISTINCT record->'station'->>'job') FROM korvel.records"), "1\n");
    EXPECT_EQ(Sql("SELECT DISTINCT job FROM korvel.approvals"), hostile + "\n");
}

TEST_F(LineTest, OneSerialOnTwoStationsAtOnceIsWrittenOnce)
{
    fixture::TempDir first;
    fixture::TempDir second;
    Job(first, ", \"maxDevices\": 1");
    Job(second, ", \"maxDevices\": 1");
    CliRun runs[2];
    std::thread a([&] { runs[0] = Station(first, "station-1", "--serial SAME-1 --fault late=0xc1:5"); });
    std::thread b([&] { runs[1] = Station(second, "station-2", "--serial SAME-1 --fault late=0xc1:5"); });
    a.join();
    b.join();
    for (const CliRun& run : runs) EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.records WHERE outcome = 'success'"), "1\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.records WHERE outcome = 'already-upgraded'"), "1\n");
    const int written = Holds(Memory(first), image) + Holds(Memory(second), image);
    EXPECT_EQ(written, 1);
    // The one left waited, said why, and took the other's pass once it came.
    const CliRun& waited = Holds(Memory(first), image) ? runs[1] : runs[0];
    EXPECT_TRUE(waited.Says("being written at station-")) << waited.out;
}

TEST_F(LineTest, AStationKilledLetsGoOfItsClaimAndItsNextStartUploadsItsJournal)
{
    fixture::TempDir dir;
    Job(dir, ", \"maxDevices\": 1");
    // The station writes slowly; the test kills it mid-board, with SIGKILL.
    std::thread station([&] {
        testfiles::Write(dir / "run.sh", kCli + " station --job job.json --name station-1 --ledger " + Quoted(url) +
                                             " & echo $! > station.pid; wait\n");
        Shell(dir, kDevsim + " --state state --serial KILL-1 --fault late=0xc1:40 -- sh run.sh");
    });
    bool claimed = false;
    for (int i = 0; i < 300 && !claimed; ++i) {
        claimed = Sql("SELECT count(*) FROM korvel.claims WHERE board_serial = 'KILL-1'") == "1\n";
        if (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(claimed);
    const pid_t pid = std::stoi(ReadText(dir / "station.pid"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    station.join();
    // The server let go of the dead station's lock with its session: another station may write the board.
    std::string why;
    auto session = ledger::Connect(url, 5000, why);
    ASSERT_TRUE(session) << why;
    ledger::LedgerSettings settings;
    settings.url = url;
    settings.station = "station-2";
    settings.journal = (dir / "other.jsonl").string();
    settings.imageSha256 = std::string(64, '0');
    ledger::Ledger other(settings, std::move(session));
    EXPECT_EQ(other.Claim("KILL-1").state, ledger::ClaimAnswer::State::Claimed);
    // Its worker wrote its record to the journal when its board went; the next start puts it in.
    for (int i = 0; i < 300 && Records(dir / "line.jsonl").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(Records(dir / "line.jsonl").empty());
    const CliRun next = Shell(dir, kDevsim + " --state state2 --serial NEXT-1 -- " + kCli +
                                       " station --job job.json --name station-1 --ledger " + Quoted(url));
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.records"), std::to_string(Records(dir / "line.jsonl").size()) + "\n");
    // The killed station's worker's record among them, once.
    const std::string orphan = Records(dir / "line.jsonl").front()["id"];
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.records WHERE id = '" + orphan + "'"), "1\n");
}

TEST_F(LineTest, TheServerStoppedMidBatchLosesNoRecordAndWritesNoBoardTwice)
{
    fixture::TempDir dir;
    Job(dir, ", \"maxDevices\": 6");
    std::thread outage([&] {
        for (int i = 0; i < 400 && Sql("SELECT count(*) FROM korvel.records") < "2\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(server.Stop());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_TRUE(server.Start());
    });
    const CliRun run = Station(dir, "station-1", "--count 6 --every 500");
    outage.join();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("ledger: unreachable")) << run.out;
    const std::vector<nlohmann::json> journal = Records(dir / "line.jsonl");
    EXPECT_EQ(journal.size(), 6U);
    EXPECT_EQ(Sql("SELECT count(*), count(DISTINCT id) FROM korvel.records"),
              std::to_string(journal.size()) + "|" + std::to_string(journal.size()) + "\n");
    EXPECT_EQ(Sql("SELECT count(DISTINCT board_serial) FROM korvel.records WHERE outcome = 'success'"), "6\n");
    for (int k = 1; k <= 6; ++k) EXPECT_TRUE(Holds(Memory(dir, std::to_string(k)), image)) << "board " << k;
}

// A line that writes on while its ledger is away ("offline": "write") hears
// of every double write once the ledger is back.
TEST_F(LineTest, ALineThatWritesOnHearsOfItsDoubleWritesWhenTheLedgerIsBack)
{
    fixture::TempDir first;
    fixture::TempDir second;
    Job(first, ", \"maxDevices\": 1");
    Job(second, ", \"maxDevices\": 1, \"offline\": \"write\"");
    ASSERT_EQ(Station(first, "station-1", "--serial DW-1").exitCode, 0);
    // The same board arrives at the next station after its ledger went away.
    CliRun run;
    std::thread station([&] { run = Station(second, "station-2", "--serial DW-1 --after 6000"); });
    const auto said = [&](const char* text) {
        for (int i = 0; i < 400; ++i) {
            if (ReadText(second / "out.txt").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    EXPECT_TRUE(said("station: ledger "));
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(said("written on, and checked for a double write"));
    EXPECT_TRUE(server.Start());
    station.join();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("ledger: DOUBLE WRITE SN \"DW-1\": passed at station-2")) << run.out;
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.records WHERE board_serial = 'DW-1' AND outcome = 'success'"), "2\n");
}

TEST_F(LineTest, OnlyAnApprovedJobRunsOnTheLedgerAndNoPasswordIsShown)
{
    fixture::TempDir dir;
    Job(dir, "", false);
    testfiles::Write(dir / "other.fw", package);
    const struct {
        const char* name;
        std::string args;
        int exitCode;
        const char* says;
    } cases[] = {
        {"not approved", "station --job job.json --ledger " + Quoted(url), 65, "is not approved in the line's ledger"},
        {"no job", "station --package other.fw --unique-serials --ledger " + Quoted(url), 64,
         "runs an approved job: give --job FILE"},
        {"unreachable", "station --job job.json --ledger " + Quoted("host=/nonexistent dbname=line password=hunter2"),
         69, "password=****"},
        {"approve without the right", "", 77, "may not approve jobs"},
    };
    for (const auto& c : cases) {
        // A role of the floor: it may read the ledger, not approve.
        if (c.args.empty()) {
            server.Psql(
                "CREATE ROLE floor LOGIN; GRANT USAGE ON SCHEMA korvel TO floor; "
                "GRANT SELECT ON ALL TABLES IN SCHEMA korvel TO floor;");
        }
        const std::string args =
            c.args.empty() ? "job approve job.json --ledger " + Quoted(server.Url("floor")) : c.args;
        const CliRun run = Shell(dir, kDevsim + " --state state -- " + kCli + " " + args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says)) << c.name << "\n" << run.out << run.err;
        EXPECT_FALSE(run.Says("hunter2")) << c.name;
        EXPECT_FALSE(Holds(Memory(dir), image)) << c.name;
    }
}

}  // namespace

namespace {

// The README's roles and GRANTs, as a line's owner runs them.
std::string ReadmeGrants()
{
    const std::string readme = ReadText(fs::path(KORVEL_SOURCE_DIR) / "README.md");
    const std::size_t heading = readme.find("**Setting up the server and its roles**");
    const std::size_t from = readme.find("```sql\n", heading) + 7;
    std::string sql;
    for (const std::string& line : SplitLines(readme.substr(from, readme.find("```", from) - from))) {
        if (line.rfind("CREATE DATABASE", 0) == 0) continue;  // the test's server has its own
        std::string statement = line;
        for (std::size_t at; (at = statement.find("line3")) != std::string::npos;) statement.replace(at, 5, "line");
        sql += statement + "\n";
    }
    return sql;
}

TEST_F(LineTest, TheReadmesRolesRunALine)
{
    std::string why;
    auto owner = ledger::Connect(url, 5000, why);
    ASSERT_TRUE(owner && ledger::EnsureSchema(*owner, why)) << why;
    const std::string granted = Sql(ReadmeGrants());
    ASSERT_EQ(granted.find("ERROR"), std::string::npos) << granted;
    fixture::TempDir first;
    fixture::TempDir second;
    Job(first, ", \"maxDevices\": 1", false);
    Job(second, ", \"maxDevices\": 1", false);
    const std::string engineer = server.Url("engineer");
    const std::string station = server.Url("station");
    EXPECT_EQ(WithoutDevice(first, "job approve job.json --ledger " + Quoted(station)).exitCode, 77);
    const CliRun approved = WithoutDevice(first, "job approve job.json --ledger " + Quoted(engineer));
    ASSERT_EQ(approved.exitCode, 0) << approved.out << approved.err;
    url = station;
    const CliRun one = Station(first, "station-1", "--serial R-1");
    EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
    const CliRun two = Station(second, "station-2", "--serial R-1");
    EXPECT_EQ(two.exitCode, 0) << two.out << two.err;
    EXPECT_TRUE(two.Says("already upgraded at station-1")) << two.out;
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.claims"), "0\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM korvel.stations"), "2\n");
}

}  // namespace
