// Windows stations on the line's ledger: korvel-cli.exe under Wine reaches
// the host's PostgreSQL through the system's odbc32 (Wine's, which hands
// over to unixODBC and Debian's PostgreSQL ODBC driver), over the WinUSB
// fake's boards. The server is the suite's (ledger_server.sh); its address
// is in the file KORVEL_TEST_LEDGER names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ledger/db.h"
#include "test_files.h"
#include "upgrade/sha256.h"
#include "winusb_run.h"

using namespace winusbrun;

namespace {

std::string LedgerUrl()
{
    const char* file = std::getenv("KORVEL_TEST_LEDGER");
    if (file == nullptr) return {};
    std::string url = ReadText(file);
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    return url;
}

std::string Ask(const std::string& url, const std::string& sql)
{
    std::string why;
    auto db = ledger::Connect(url, 10000, why);
    if (!db) return "no session: " + why;
    ledger::Rows rows;
    if (!db->Exec(sql, {}, &rows, why)) return "failed: " + why;
    std::string text;
    for (const auto& row : rows.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "|" : "") + row[i].value_or("NULL");
        text += "\n";
    }
    return text;
}

TEST(WinUsbLedgerTest, StationsOnWindowsWriteEachBoardOnceAcrossTheLine)
{
    const std::string url = LedgerUrl();
    ASSERT_FALSE(url.empty()) << "KORVEL_TEST_LEDGER names no server's address";
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(700, 4);
    const auto package = testfiles::Package(image);
    testfiles::Write(dir / "STM32.fw", package);
    testfiles::Write(dir / "job.json", "{\"package\": {\"file\": \"STM32.fw\", \"sha256\": \"" +
                                           korvel::Sha256Hex(package.data(), package.size()) +
                                           "\"}, \"uniqueSerials\": true, \"records\": \"line.jsonl\", "
                                           "\"maxDevices\": 2}");
    const std::wstring ledger = L" --ledger " + Wide(url.c_str());
    const CliResult unapproved =
        Cli(dir, "count=2;mode=loader;serials", L"station --job job.json --name win-1" + ledger);
    EXPECT_EQ(unapproved.exitCode, 65) << unapproved.out;
    const CliResult approved = Cli(dir, "", L"job approve job.json" + ledger);
    ASSERT_EQ(approved.exitCode, 0) << approved.out;
    const CliResult first = Cli(dir, "count=2;mode=loader;serials", L"station --job job.json --name win-1" + ledger);
    EXPECT_EQ(first.exitCode, 0) << first.out;
    EXPECT_TRUE(first.Says("each board's serial number is claimed there")) << first.out;
    // The same two boards at the next station (a fake of its own: another computer).
    fixture::TempDir next;
    testfiles::Write(next / "STM32.fw", package);
    testfiles::Write(next / "job.json", ReadText(dir / "job.json"));
    const CliResult second = Cli(next, "count=2;mode=loader;serials", L"station --job job.json --name win-2" + ledger);
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_TRUE(second.Says("already upgraded at win-1")) << second.out;
    for (const char* board : {"1", "2"}) EXPECT_FALSE(Holds(Memory(next / "state" / board), image)) << board;
    EXPECT_EQ(Ask(url, "SELECT station, outcome, count(*) FROM korvel.records GROUP BY 1, 2 ORDER BY 1, 2"),
              "win-1|success|2\nwin-2|already-upgraded|2\n");
    EXPECT_EQ(Ask(url, "SELECT count(*) FROM korvel.claims"), "0\n");
}

}  // namespace
