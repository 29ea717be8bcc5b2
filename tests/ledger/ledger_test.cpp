// The ledger against a real PostgreSQL the test starts: its schema, claims
// between sessions, uploads from a journal exactly once, approvals and the
// rights the database gives.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ledger/db.h"
#include "ledger/ledger.h"
#include "ledger/figures.h"
#include "ledger/records.h"
#include "counting_db.h"
#include "pg_server.h"

namespace {

using ledger::ClaimAnswer;
using State = ledger::ClaimAnswer::State;

const std::string kImage(64, 'a');

std::unique_ptr<ledger::Db> Session(const std::string& url)
{
    std::string why;
    auto db = ledger::Connect(url, 5000, why);
    EXPECT_TRUE(db) << why;
    if (db) {
        EXPECT_TRUE(ledger::EnsureSchema(*db, why)) << why;
    }
    return db;
}

ledger::LedgerSettings Settings(const pgtest::PgServer& server, const std::string& station, const std::string& journal)
{
    ledger::LedgerSettings s;
    s.url = server.Url();
    s.station = station;
    s.host = "test-host";
    s.journal = journal;
    s.imageSha256 = kImage;
    s.uniqueSerials = true;
    s.retryMs = 50;
    return s;
}

nlohmann::json Record(const std::string& id, const std::string& serial, const std::string& outcome = "success",
                      const std::string& port = "1-1")
{
    nlohmann::json r = {{"time", "2027-01-04T10:00:00Z"},
                        {"port", port},
                        {"serial", serial},
                        {"procedure", "firmware"},
                        {"outcome", {{"name", outcome}, {"text", "x"}}},
                        {"exitCode", outcome == "success" ? 0 : 74},
                        {"sha256", kImage}};
    if (!id.empty()) r["id"] = id;
    return r;
}

void Append(const std::string& journal, const std::string& line)
{
    std::ofstream(journal, std::ios::binary | std::ios::app) << line << "\n";
}

class LedgerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.why(); }
    std::string Count(const std::string& where = "true")
    {
        return server.Psql("SELECT count(*) FROM korvel.records WHERE " + where);
    }
    pgtest::PgServer server;
    fixture::TempDir dir;
};

TEST(LedgerUrl, PasswordsAreMaskedInEveryForm)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://station:s3cret@db.line:5432/line", "postgresql://station:****@db.line:5432/line"},
        {"postgres://station@db/line?password=s3cret&sslmode=require",
         "postgres://station@db/line?password=****&sslmode=require"},
        {"postgresql://db/line", "postgresql://db/line"},
        {"host=db user=station password='it''s secret' dbname=line", "(a connection string that does not parse)"},
        {"host=db user=station password='a b\\'c' dbname=line", "user=station password=**** dbname=line host=db"},
        {"host=db dbname=line", "dbname=line host=db"},
    };
    for (const auto& c : cases) {
        const std::string shown = ledger::Masked(c.url);
        EXPECT_EQ(shown, c.shown) << c.url;
        EXPECT_EQ(shown.find("s3cret"), std::string::npos);
        EXPECT_EQ(shown.find("secret"), std::string::npos);
    }
}

TEST_F(LedgerTest, TheSchemaIsMadeOnceAndANewerOneIsRefused)
{
    auto first = Session(server.Url());
    auto second = Session(server.Url());  // finds it made: nothing to do
    EXPECT_EQ(server.Psql("SELECT version FROM korvel.meta"), "1\n");
    server.Psql("UPDATE korvel.meta SET version = 7");
    std::string why;
    auto third = ledger::Connect(server.Url(), 5000, why);
    ASSERT_TRUE(third) << why;
    EXPECT_FALSE(ledger::EnsureSchema(*third, why));
    EXPECT_NE(why.find("version 7, newer than this Korvel knows (1)"), std::string::npos) << why;
}

TEST_F(LedgerTest, ARoleThatMayNotCreateTheSchemaIsToldWhatToDo)
{
    server.Psql(
        "CREATE ROLE station LOGIN; REVOKE CREATE ON SCHEMA public FROM PUBLIC; "
        "REVOKE CREATE ON DATABASE line FROM PUBLIC;");
    std::string why;
    auto db = ledger::Connect(server.Url("station"), 5000, why);
    ASSERT_TRUE(db) << why;
    EXPECT_FALSE(ledger::EnsureSchema(*db, why));
    EXPECT_NE(why.find("permission denied"), std::string::npos) << why;
    EXPECT_NE(why.find("with the role that owns the line's database"), std::string::npos) << why;
    EXPECT_EQ(server.Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'korvel'"), "0\n");  // nothing half-made
}

TEST_F(LedgerTest, ASerialIsClaimedByOneStationAtATimeAndAPassIsSeenByTheOthers)
{
    const std::string journalA = (dir / "a.jsonl").string();
    const std::string journalB = (dir / "b.jsonl").string();
    auto a = std::make_unique<ledger::Ledger>(Settings(server, "station-1", journalA), Session(server.Url()));
    ledger::Ledger b(Settings(server, "station-2", journalB), Session(server.Url()));
    EXPECT_EQ(a->Claim("SN1").state, State::Claimed);
    const ClaimAnswer busy = b.Claim("SN1");
    EXPECT_EQ(busy.state, State::Elsewhere);
    EXPECT_EQ(busy.station, "station-1");
    // Passed at station 1: its record goes in before its claim is let go of.
    Append(journalA, Record("r1", "SN1").dump());
    a->Release("SN1");
    ASSERT_TRUE(a->Flush(10000));
    const ClaimAnswer passed = b.Claim("SN1");
    EXPECT_EQ(passed.state, State::Passed);
    EXPECT_EQ(passed.station, "station-1");
    EXPECT_EQ(passed.at, "2027-01-04T10:00:00Z");
    // A loader that shows a serial of its own: the board passed is known by either, in either mode.
    nlohmann::json modes = Record("r2", "SN7L");
    modes["firmwareSerial"] = "SN7";
    modes["loaderSerial"] = "SN7L";
    Append(journalA, modes.dump());
    a->JournalGrew();
    ASSERT_TRUE(a->Flush(10000));
    EXPECT_EQ(b.Claim("SN7").state, State::Passed);
    EXPECT_EQ(b.Claim("SN7L").state, State::Passed);
    // A failed board is anybody's once its station let go; a station that ends lets go of all it held.
    EXPECT_EQ(a->Claim("SN2").state, State::Claimed);
    EXPECT_EQ(b.Claim("SN2").state, State::Elsewhere);
    a.reset();
    EXPECT_EQ(b.Claim("SN2").state, State::Claimed);
}

TEST_F(LedgerTest, ASessionThatDiesLetsGoOfItsClaims)
{
    ledger::Ledger a(Settings(server, "station-1", (dir / "a.jsonl").string()), Session(server.Url()));
    ledger::Ledger b(Settings(server, "station-2", (dir / "b.jsonl").string()), Session(server.Url()));
    ASSERT_EQ(a.Claim("SN9").state, State::Claimed);
    // The server cuts station 1's session, as it does for a computer that died.
    server.Psql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE application_name = 'korvel' AND pid IN (SELECT pid FROM pg_locks WHERE locktype = 'advisory')");
    EXPECT_EQ(b.Claim("SN9").state, State::Claimed);
}

TEST_F(LedgerTest, StationsClaimingOneSerialAtTheSameInstantLeaveExactlyOneWriting)
{
    constexpr int kStations = 6;
    constexpr int kSerials = 40;
    std::vector<std::unique_ptr<ledger::Ledger>> stations;
    for (int i = 0; i < kStations; ++i) {
        stations.push_back(std::make_unique<ledger::Ledger>(
            Settings(server, "station-" + std::to_string(i), (dir / ("j" + std::to_string(i))).string()),
            Session(server.Url())));
    }
    std::atomic<int> claimed[kSerials] = {};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < kStations) std::this_thread::yield();
            for (int s = 0; s < kSerials; ++s) {
                const ClaimAnswer answer = stations[i]->Claim("SN-" + std::to_string(s), 20000);
                EXPECT_TRUE(answer.state == State::Claimed || answer.state == State::Elsewhere) << answer.why;
                if (answer.state == State::Claimed) ++claimed[s];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int s = 0; s < kSerials; ++s) EXPECT_EQ(claimed[s], 1) << "SN-" << s;
}

TEST_F(LedgerTest, TheJournalGoesInOnceInItsOrderWithHostileTextAsData)
{
    const std::string journal = (dir / "line.jsonl").string();
    const std::vector<std::string> serials = {"'); DROP TABLE korvel.records; --", "a\"b\\c;d", "tab\there\x01\x1f",
                                              "é中", "nul\\u0000"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        nlohmann::json r = Record("h" + std::to_string(i), serials[i], i % 2 ? "block-refused" : "success",
                                  "port'; SELECT 1; --" + std::to_string(i));
        r["packageFile"] = "C:\\jobs\\it's \"x\".fw";
        lines.push_back(r.dump());
    }
    // A NUL inside a string, as JSON writes it; a record of old without an id, twice alike; no record; a cut line.
    lines.push_back(R"({"time":"2027-01-04T10:00:01Z","serial":"zero\u0000byte","outcome":{"name":"success"}})");
    lines.push_back(R"({"time":"2027-01-04T10:00:02Z","serial":"old","outcome":{"name":"success"}})");
    lines.push_back(R"({"time":"2027-01-04T10:00:02Z","serial":"old","outcome":{"name":"success"}})");
    lines.push_back(R"({"kind":"list","devices":[]})");
    lines.push_back("not json at all");
    for (const std::string& line : lines) Append(journal, line);
    {
        ledger::Ledger a(Settings(server, "station-1", journal), Session(server.Url()));
        a.JournalGrew();
        ASSERT_TRUE(a.Flush(10000));
        EXPECT_EQ(a.State().waiting, 0U);
    }
    {
        // The next start uploads the same journal again: nothing twice.
        ledger::Ledger again(Settings(server, "station-1", journal), Session(server.Url()));
        again.JournalGrew();
        ASSERT_TRUE(again.Flush(10000));
    }
    EXPECT_EQ(Count(), "8\n");
    EXPECT_EQ(server.Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'korvel'"), "5\n");
    // The record column is the journal's line itself, in the journal's order.
    const std::string kept = server.Psql("SELECT record::text FROM korvel.records ORDER BY seq");
    std::string expected;
    for (std::size_t i = 0; i < 8; ++i) expected += lines[i] + "\n";
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(server.Psql("SELECT serial FROM korvel.records WHERE id = 'h0'"), serials[0] + "\n");
    EXPECT_EQ(server.Psql("SELECT serial FROM korvel.records WHERE id = 'h3'"), "é中\n");
    EXPECT_EQ(server.Psql("SELECT serial FROM korvel.records WHERE record::text LIKE '%zero%'"), "zero\\u0000byte\n");
    EXPECT_EQ(server.Psql("SELECT count(DISTINCT id) FROM korvel.records WHERE serial = 'old'"), "2\n");
}

TEST_F(LedgerTest, RecordsWrittenWhileTheServerIsAwayGoInOnceWhenItIsBack)
{
    const std::string journal = (dir / "line.jsonl").string();
    ledger::Ledger a(Settings(server, "station-1", journal), Session(server.Url()));
    for (int i = 0; i < 30; ++i)
        Append(journal, Record("before-" + std::to_string(i), "SN" + std::to_string(i)).dump());
    a.JournalGrew();
    ASSERT_TRUE(a.Flush(10000));
    ASSERT_TRUE(server.Stop());
    for (int i = 0; i < 30; ++i) {
        Append(journal, Record("away-" + std::to_string(i), "SN" + std::to_string(100 + i)).dump());
        a.JournalGrew();
    }
    EXPECT_FALSE(a.Flush(300));
    EXPECT_FALSE(a.State().connected);
    EXPECT_EQ(a.Claim("SN-new").state, State::Unknown);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(a.Flush(20000));
    EXPECT_TRUE(a.State().connected);
    EXPECT_EQ(Count(), "60\n");
    EXPECT_EQ(server.Psql("SELECT count(DISTINCT id) FROM korvel.records"), "60\n");
    bool saidAway = false;
    for (const std::string& line : a.TakeLines()) saidAway = saidAway || line.find("unreachable") != std::string::npos;
    EXPECT_TRUE(saidAway);
}

TEST_F(LedgerTest, ADoubleWriteFoundOnUploadIsReported)
{
    const std::string journalA = (dir / "a.jsonl").string();
    const std::string journalB = (dir / "b.jsonl").string();
    ledger::Ledger a(Settings(server, "station-1", journalA), Session(server.Url()));
    Append(journalA, Record("first", "SN5").dump());
    a.JournalGrew();
    ASSERT_TRUE(a.Flush(10000));
    // Station 2 wrote the same board while it could not claim it, and uploads later.
    ledger::Ledger b(Settings(server, "station-2", journalB), Session(server.Url()));
    nlohmann::json second = Record("second", "SN5");
    second["station"] = {{"name", "station-2"}};
    Append(journalB, second.dump());
    b.JournalGrew();
    ASSERT_TRUE(b.Flush(10000));
    std::string said;
    for (const std::string& line : b.TakeLines()) said += line + "\n";
    EXPECT_NE(said.find("DOUBLE WRITE SN \"SN5\": passed at station-2"), std::string::npos) << said;
    EXPECT_NE(said.find("before at station-1"), std::string::npos) << said;
}

TEST_F(LedgerTest, OnlyARoleWithTheRightApprovesAndAStationSeesTheApproval)
{
    Session(server.Url());
    server.Psql(
        "CREATE ROLE engineer LOGIN; CREATE ROLE station LOGIN;"
        "GRANT USAGE ON SCHEMA korvel TO engineer, station;"
        "GRANT SELECT ON ALL TABLES IN SCHEMA korvel TO engineer, station;"
        "GRANT INSERT ON korvel.approvals TO engineer;");
    const ledger::JobHashes job{std::string(64, '1'), "line-3.json", std::string(64, '2'), ""};
    std::string why;
    auto station = ledger::Connect(server.Url("station"), 5000, why);
    ASSERT_TRUE(station) << why;
    EXPECT_FALSE(ledger::Approve(*station, job, why));
    EXPECT_NE(why.find("permission denied for table approvals"), std::string::npos) << why;
    std::string said;
    EXPECT_EQ(ledger::CheckApproval(*station, job, said), ledger::Approval::NotApproved);

    auto engineer = ledger::Connect(server.Url("engineer"), 5000, why);
    ASSERT_TRUE(engineer) << why;
    ASSERT_TRUE(ledger::Approve(*engineer, job, why)) << why;
    EXPECT_EQ(ledger::CheckApproval(*station, job, said), ledger::Approval::Approved);
    EXPECT_NE(said.find("approved by engineer at 20"), std::string::npos) << said;
    ledger::JobHashes other = job;
    other.job = std::string(64, '3');
    EXPECT_EQ(ledger::CheckApproval(*station, other, said), ledger::Approval::NotApproved);
}

}  // namespace

namespace {

TEST_F(LedgerTest, AClaimIsOneRoundTrip)
{
    std::atomic<long> statements{0};
    ledger::Ledger a(Settings(server, "station-1", (dir / "a.jsonl").string()),
                     std::make_unique<pgtest::CountingDb>(Session(server.Url()), statements));
    for (const char* serial : {"SN1", "SN2", "SN3"}) {
        const long before = statements;
        EXPECT_EQ(a.Claim(serial).state, State::Claimed);
        EXPECT_EQ(statements - before, 1) << serial;
    }
}

TEST(LedgerTime, OnlyACalendarsTimesAreRecordTimes)
{
    const std::pair<const char*, bool> cases[] = {
        {"2027-01-04T10:00:00Z", true},  {"2028-02-29T23:59:59Z", true},  {"2027-02-29T10:00:00Z", false},
        {"1900-02-29T10:00:00Z", false}, {"2000-02-29T10:00:00Z", true},  {"2027-04-31T10:00:00Z", false},
        {"2027-13-01T10:00:00Z", false}, {"2027-01-04T24:00:00Z", false}, {"2027-01-04T10:00:60Z", false},
        {"2027-01-04 10:00:00Z", false}, {"2027-01-04T10:00:00", false},  {"0000-01-01T00:00:00Z", false},
    };
    for (const auto& [text, taken] : cases) {
        EXPECT_EQ(ledger::IsRecordTime(text), taken) << text;
        if (taken) {
            EXPECT_EQ(ledger::UtcText(*ledger::ParseUtc(text)), text);
        }
    }
}

TEST(LedgerCsv, FieldsAreQuotedAndNeverFormulas)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0001", "0001"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=HYPERLINK(1)", "'=HYPERLINK(1)"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"two\nlines", "\"two\nlines\""},
    };
    for (const auto& [text, field] : cases) EXPECT_EQ(ledger::CsvField(text), field) << text;
}

}  // namespace
