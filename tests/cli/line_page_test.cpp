// The supervisor's page in a real browser: Debian's chromium, headless,
// driven through chromedriver (WebDriver), against korvel-cli line on a
// ledger the test fills. Its figures are checked against SQL over the same
// records, a board's history is looked up as a supervisor does, and a new
// record reaches the open page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cctype>
#include <cstring>
#include <ctime>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ledger/db.h"
#include "ledger/ledger.h"
#include "ledger/records.h"
#include "pg_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A program of the test's, ended with the test.
class Child {
public:
    // The forked process turns into the program: it sends its output to the log, sets the
    // environment and calls execvp, which looks the name up in PATH. A failed exec ends it with
    // 127. The constructor reports no failure itself, so callers poll for the program's answer.
    // PR_SET_PDEATHSIG ends the program even if the test dies without running destructors.
    Child(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& log)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            // putenv keeps the pointer instead of copying the text; `env` outlives it here because
            // exec or _exit follows at once. This changes the child's environment, not the test's.
            for (const std::string& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
            // argv points into the strings of `args`, which the constructor took by value, so they
            // stay writable and in place until exec. execvp needs the null pointer at the end.
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child()
    {
        // A failed fork leaves -1 here. Passing that to kill would signal every process the test
        // may signal, so nothing is sent.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGINT);
        int status = 0;
        // SIGINT gives the program a chance to end in order: up to 100 polls, 20 ms apart, make
        // about 2 s before SIGKILL.
        for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    // Two objects with one pid would both signal and reap the same process, so a Child can't be
    // copied; Line() hands it on by unique_ptr.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t m_pid = -1;
};

// A final newline, as psql prints, gives no extra empty line, and empty text gives no lines at
// all, so a loop over an empty query result doesn't run.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Percent-encodes each byte that isn't a letter or digit, so a serial can stand in a query string:
// "<img" becomes "%3Cimg". The bytes are read as unsigned because isalnum is undefined for
// negative values; the buffer holds '%', two digits and the terminator.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// Polls every 50 ms, which makes 300 tries by default, then one last try whose answer counts. Only
// the sleeps are added up, so a slow predicate, such as a query or a browser call, stretches the
// real wait beyond `ms`.
template <typename Predicate>
bool Eventually(Predicate done, int ms = 15000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::string Base64Decode(const std::string& text)
{
    std::string out;
    int value = 0;
    // `bits` is the shift that brings the next whole byte down, negative while too few bits are
    // in. For "iV" (34, 21) it goes -8, -2, 4; value is 34 * 64 + 21 = 2197, and 2197 >> 4 = 137 =
    // 0x89, the first byte of a PNG.
    int bits = -8;
    for (const unsigned char c : text) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(table, c);
        // Padding and characters outside the alphabet are skipped. Zero needs its own test because
        // strchr finds the table's terminator for it, which would count as index 64.
        if (c == '=' || at == nullptr || c == 0) continue;
        value = (value << 6) + static_cast<int>(at - table);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// Chromium through chromedriver, as WebDriver drives any browser.
class Browser {
public:
    // Starts chromedriver, waits until it answers, then asks it for a session. A failure leaves
    // m_session empty and the reason in m_why, so a test must check ok() before it uses the
    // browser.
    explicit Browser(const fs::path& dir)
        : m_port(pgtest::FreePort()),
          m_driver({"chromedriver", "--port=" + std::to_string(m_port)}, {}, (dir / "chromedriver.log").string()),
          m_http("127.0.0.1", m_port)
    {
        // The answer to a command comes when the command is done, and starting Chromium or loading
        // a page can take a while.
        m_http.set_read_timeout(60);
        if (!Eventually([&] { return static_cast<bool>(m_http.Get("/status")); })) {
            m_why = "chromedriver did not start";
            return;
        }
        // The profile lies in the test's own folder, so no state is shared with another browser on
        // the machine. The fixed window size keeps the layout and the screenshots alike from run
        // to run.
        json args = {"--headless",
                     "--disable-gpu",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--no-first-run",
                     "--window-size=1400,1100",
                     "--user-data-dir=" + (dir / "chromium").string()};
        // Chromium will not start as root without it; the line's users are not root.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        const json session =
            Post("/session", {{"capabilities",
                               {{"alwaysMatch",
                                 {{"browserName", "chrome"},
                                  {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}});
        // On an error WebDriver's value holds the error and its message instead of a session id,
        // so the dump says why Chromium didn't start.
        if (!session.contains("sessionId")) {
            m_why = "no browser session: " + session.dump();
            return;
        }
        m_session = "/session/" + session["sessionId"].get<std::string>();
    }
    // Ending the session closes Chromium. This body runs before the members are destroyed, so
    // chromedriver is still there to take the request.
    ~Browser()
    {
        if (!m_session.empty()) m_http.Delete(m_session.c_str());
    }
    bool ok() const { return !m_session.empty(); }
    const std::string& why() const { return m_why; }

    void Go(const std::string& url) { Post(m_session + "/url", {{"url", url}}); }
    // WebDriver runs the script as a function's body, so it must say `return` to give a value
    // back. The result arrives as JSON: a number, text or object to compare directly.
    json Run(const std::string& script)
    {
        return Post(m_session + "/execute/sync", {{"script", script}, {"args", json::array()}});
    }
    // WebDriver answers with an object of one entry, whose fixed key marks an element reference
    // and whose value is the id. Taking the first value spares the key. Click and Type look the
    // element up anew each time, so an id from before a reload isn't used again.
    std::string Element(const std::string& css)
    {
        const json found = Post(m_session + "/element", {{"using", "css selector"}, {"value", css}});
        return found.is_object() && !found.empty() ? found.begin()->get<std::string>() : "";
    }
    void Click(const std::string& css) { Post(m_session + "/element/" + Element(css) + "/click", json::object()); }
    void Type(const std::string& css, const std::string& text)
    {
        Post(m_session + "/element/" + Element(css) + "/value", {{"text", text}});
    }
    std::string Screenshot()
    {
        const auto response = m_http.Get((m_session + "/screenshot").c_str());
        if (!response) return {};
        return Base64Decode(json::parse(response->body, nullptr, false).value("value", ""));
    }

private:
    // Takes the result out of WebDriver's {"value": ...} envelope. No connection, a body that
    // isn't JSON or a missing value all give null instead of an exception. The HTTP status isn't
    // looked at, so an error's value comes back like a result and callers must check its shape.
    json Post(const std::string& path, const json& body)
    {
        const auto response = m_http.Post(path.c_str(), body.dump(), "application/json");
        if (!response) return json();
        const json answer = json::parse(response->body, nullptr, false);
        return answer.is_object() && answer.contains("value") ? answer["value"] : json();
    }

    // Members are initialised in this order: the port must be known before the driver starts on it
    // and the client connects to it.
    int m_port;
    Child m_driver;
    httplib::Client m_http;
    std::string m_session;
    std::string m_why;
};

json Record(const std::string& station, const std::string& port, const std::string& serial, const std::string& outcome,
            int minute)
{
    // Within the page's period (the last day), an hour and more apart.
    static const std::int64_t start = ledger::NowSeconds() - 4 * 3600;
    // `start` is fixed at the first call, so all records share one base and their minutes keep
    // their order. Minute 69 lies 2 h 51 min before that call: in the past, and well within the
    // day.
    return {{"time", ledger::UtcText(start + minute * 60)},
            {"port", port},
            {"serial", serial},
            {"procedure", "firmware"},
            {"outcome", {{"name", outcome}, {"text", outcome == "success" ? "done" : "it failed: " + outcome}}},
            {"sha256", std::string(64, 'a')},
            {"station", {{"name", station}}}};
}

class LinePageTest : public ::testing::Test {
protected:
    // The records go into the journal, the schema is made, and the uploader brings both the
    // records and the live view to the server. A failed ASSERT here keeps the test's body from
    // running. Of the 12 records 10 are results, 5 of them passes; the tests below count on these
    // numbers.
    void SetUp() override
    {
        ASSERT_TRUE(server.ok()) << server.why();
        journal = (dir / "line.jsonl").string();
        // Two stations' day: failures of three kinds, a board that failed once and then passed, a board the
        // operator stopped (no result), a serial that is markup.
        const std::vector<json> records = {
            Record("station-1", "1-1", "0001", "success", 1),
            Record("station-1", "1-2", "0002", "block-refused", 2),
            Record("station-1", "1-2", "0002", "success", 3),
            Record("station-1", "1-1", "0003", "success", 61),
            Record("station-1", "1-2", "0004", "block-refused", 62),
            Record("station-2", "1-1", "0005", "success", 63),
            Record("station-2", "1-1", "0006", "device-gone", 64),
            Record("station-2", "1-1", "0007", "interrupted", 65),
            Record("station-2", "1-1", "<img src=x onerror=alert(1)>", "block-refused", 66),
            Record("station-2", "1-1", "0009", "finish-refused", 67),
            Record("station-1", "1-1", "0010", "success", 68),
            // No result (never started), but a record of the period: its serial would be a formula in a spreadsheet.
            Record("station-2", "1-1", "=HYPERLINK(\"x\")", "not-started", 69),
        };
        for (const json& r : records) Append(r);
        std::string why;
        auto session = ledger::Connect(server.Url(), 5000, why);
        ASSERT_TRUE(session) << why;
        ASSERT_TRUE(ledger::EnsureSchema(*session, why)) << why;
        ledger::LedgerSettings settings;
        settings.url = server.Url();
        settings.station = "station-1";
        settings.host = "bench-1";
        settings.journal = journal;
        // The same digest as in the records, so uploader and records speak of one image.
        settings.imageSha256 = std::string(64, 'a');
        uploader = std::make_unique<ledger::Ledger>(settings, std::move(session));
        // Station 1's live view: its two sockets, one of them in alarm.
        uploader->Publish(
            {{"tiles",
              {{{"port", "1-1"}, {"name", "A"}, {"serial", "0010"}, {"state", "passed"}, {"alarm", false}},
               {{"port", "1-2"},
                {"name", "B"},
                {"serial", "0004"},
                {"state", "failed"},
                {"reason", "block 2 refused"},
                {"alarm", true}}}},
             {"ledger", "ledger connected"}});
        uploader->JournalGrew();
        ASSERT_TRUE(uploader->Flush(10000));
        // The live view must be on the server before a test opens the page, or its tiles could be
        // missing; Flush is asked about separately. psql ends its answer with a newline, hence
        // "1\n".
        ASSERT_TRUE(Eventually([&] { return server.Psql("SELECT count(*) FROM korvel.stations") == "1\n"; }));
        page = "http://127.0.0.1:" + std::to_string(port) + "/";
    }

    // The stream is a temporary, closed at the end of the statement, so the whole line is in the
    // file before JournalGrew is called.
    void Append(const json& record) { std::ofstream(journal, std::ios::app) << record.dump() << "\n"; }

    // Returns once the program answers on its port, so a test can open the page at once. The
    // caller must keep the pointer, since dropping it ends the server. EXPECT is used because
    // gtest's ASSERT can't stand in a function that returns a value.
    std::unique_ptr<Child> Line(const std::vector<std::string>& env = {})
    {
        auto line = std::make_unique<Child>(std::vector<std::string>{KORVEL_CLI, "line", "--ledger", server.Url(),
                                                                     "--listen", "127.0.0.1:" + std::to_string(port)},
                                            env, (dir / "line.log").string());
        httplib::Client probe("127.0.0.1", port);
        EXPECT_TRUE(Eventually([&] { return static_cast<bool>(probe.Get("/")); }));
        return line;
    }

    std::string Sql(const std::string& sql) { return server.Psql(sql); }

    // Members are destroyed in reverse order: the uploader goes first, while the folder with its
    // journal and the server it is connected to still exist.
    pgtest::PgServer server;
    fixture::TempDir dir;
    std::string journal;
    std::unique_ptr<ledger::Ledger> uploader;
    int port = pgtest::FreePort();
    std::string page;
};

// Outcomes that don't count as results. Of the fixture's records this drops one "interrupted" and
// one "not-started", leaving 10 of 12.
const char* const kResultsOnly = "outcome NOT IN ('not-started', 'not-served', 'already-upgraded', 'interrupted')";

// Must match the page's text to the character: 5 of 10 gives "50.0 %". With no results it gives
// "0.0 %" instead of dividing by zero.
std::string Percent(int part, int whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", whole ? 100.0 * part / whole : 0.0);
    return text;
}

TEST_F(LinePageTest, TheFiguresAreTheLedgersAndTheHistoryAndTheLiveUpdateReachTheBrowser)
{
    const auto line = Line();
    Browser browser(dir.path());
    ASSERT_TRUE(browser.ok()) << browser.why();
    browser.Go(page);
    // The page loads before its figures are drawn, so the test waits for the update counter to
    // leave zero.
    ASSERT_TRUE(Eventually([&] { return browser.Run("return document.body.dataset.updates || '0'") != "0"; }));
    // One script reads all the figures in one go, so no update can fall between them. A row
    // without a socket is a station's total.
    const json shown = browser.Run(R"(return {
            results: document.getElementById('line-results').textContent,
            yield: document.getElementById('line-yield').textContent,
            fpy: document.getElementById('line-fpy').textContent,
            rows: [...document.querySelectorAll('#groups tr')].map(tr => [tr.dataset.station, tr.dataset.socket || '',
                     tr.querySelector('.results').textContent, tr.querySelector('.passed').textContent,
                     tr.querySelector('.yield').textContent, tr.querySelector('.fpy').textContent]),
            pareto: [...document.querySelectorAll('#pareto rect')].map(r => r.dataset.outcome + '=' + r.dataset.count),
            alarms: document.getElementById('alarms').textContent,
            tiles: document.querySelectorAll('.tile').length};)");
    ASSERT_TRUE(shown.contains("results")) << shown;
    // The same figures, from SQL over the same records.
    const std::string results = Sql(std::string("SELECT count(*), count(*) FILTER (WHERE outcome = 'success') "
                                                "FROM korvel.records WHERE ") +
                                    kResultsOnly);
    // psql separates columns with '|': here the row is "10|5". stoi stops at the first character
    // that isn't a digit, so the newline does no harm.
    const int all = std::stoi(results.substr(0, results.find('|')));
    const int passed = std::stoi(results.substr(results.find('|') + 1));
    EXPECT_EQ(shown["results"], std::to_string(all)) << shown;
    EXPECT_EQ(shown["yield"], Percent(passed, all));
    for (const std::string& row :
         Lines(Sql(std::string("SELECT station, count(*), count(*) FILTER (WHERE outcome = 'success') "
                               "FROM korvel.records WHERE ") +
                   kResultsOnly + " GROUP BY station ORDER BY 1"))) {
        // For station-1 the row is "station-1|6|4", which the page must show as 6, 4 and "66.7 %";
        // station-2 has 4 results and 1 pass, "25.0 %".
        const std::string station = row.substr(0, row.find('|'));
        const std::string rest = row.substr(row.find('|') + 1);
        const int n = std::stoi(rest.substr(0, rest.find('|')));
        const int p = std::stoi(rest.substr(rest.find('|') + 1));
        bool found = false;
        for (const json& r : shown["rows"]) {
            if (r[0] != station || r[1] != "") continue;
            found = true;
            EXPECT_EQ(r[2], std::to_string(n)) << station;
            EXPECT_EQ(r[3], std::to_string(p)) << station;
            EXPECT_EQ(r[4], Percent(p, n)) << station;
        }
        // Without this a station missing from the page would pass unnoticed, as the checks above
        // run only for a matching row.
        EXPECT_TRUE(found) << station << " " << shown["rows"];
    }
    // First pass: each board's first result on the line, where it was.
    for (const std::string& row : Lines(Sql(
             std::string("SELECT station, count(*), count(*) FILTER (WHERE outcome = 'success') FROM (SELECT DISTINCT "
                         "ON (board_serial) station, outcome FROM korvel.records WHERE ") +
             kResultsOnly + " ORDER BY board_serial, seq) f GROUP BY station ORDER BY 1"))) {
        // DISTINCT ON with the order by seq keeps a board's earliest result. Board 0002 failed
        // first and passed later, so it counts as a failure here: station-1 has 3 of 5 boards,
        // "60.0 %", against a yield of "66.7 %".
        const std::string station = row.substr(0, row.find('|'));
        const std::string rest = row.substr(row.find('|') + 1);
        for (const json& r : shown["rows"]) {
            if (r[0] == station && r[1] == "") {
                EXPECT_EQ(r[5], Percent(std::stoi(rest.substr(rest.find('|') + 1)), std::stoi(rest))) << station;
            }
        }
    }
    std::string pareto;
    for (const std::string& row :
         Lines(Sql(std::string("SELECT outcome || '=' || count(*) FROM korvel.records WHERE ") + kResultsOnly +
                   " AND outcome <> 'success' GROUP BY outcome ORDER BY count(*) DESC, outcome"))) {
        pareto += row + ",";
    }
    // Joined in drawing order, so the order of the bars is checked too: most frequent first, ties
    // by name, here "block-refused=3,device-gone=1,finish-refused=1,".
    std::string drawn;
    for (const json& bar : shown["pareto"]) drawn += bar.get<std::string>() + ",";
    EXPECT_EQ(drawn, pareto);
    EXPECT_NE(shown["alarms"].get<std::string>().find("station-1 B"), std::string::npos) << shown["alarms"];
    EXPECT_EQ(shown["tiles"], 2);

    // A board's history, looked up as the supervisor does: typed and asked for.
    const std::string markup = "<img src=x onerror=alert(1)>";
    browser.Type("#serial", "0002");
    browser.Click("#lookup button");
    ASSERT_TRUE(Eventually(
        [&] { return browser.Run("return document.getElementById('history').dataset.serial || ''") == "0002"; }));
    EXPECT_EQ(browser.Run("return [...document.querySelectorAll('#history tr')].map(tr => tr.children[1].textContent + "
                          "' ' + tr.children[3].textContent).join(',')"),
              "station-1 block-refused,station-1 success");
    // The same look-up by address. The serial must come back unchanged after encoding, which the
    // wait below checks by comparing it with the raw text.
    browser.Go(page + "?sn=" + Escaped(markup));
    ASSERT_TRUE(Eventually(
        [&] { return browser.Run("return document.getElementById('history').dataset.serial || ''") == markup; }));
    EXPECT_EQ(browser.Run("return document.querySelectorAll('img').length"), 0) << "a serial is text, never markup";
    EXPECT_EQ(browser.Run("return document.querySelectorAll('#history tr').length"), 1);

    // A record written now reaches the open page without a reload.
    // The page reloaded for the look-up: once it has drawn what the ledger holds.
    ASSERT_TRUE(Eventually([&] { return browser.Run("return document.body.dataset.updates || ''") != ""; }));
    // Both values are read before the record is written; read later, they might already include it
    // and the waits below would never see a change.
    const std::string before = browser.Run("return document.getElementById('line-results').textContent");
    const std::string updates = browser.Run("return document.body.dataset.updates");
    // The minute is a placeholder, replaced by the present time on the next line. One more pass
    // takes the results from 10 to 11.
    json now = Record("station-2", "1-1", "0011", "success", 0);
    now["time"] = ledger::UtcText(ledger::NowSeconds());
    Append(now);
    uploader->JournalGrew();
    ASSERT_TRUE(uploader->Flush(10000));
    EXPECT_TRUE(Eventually([&] { return browser.Run("return document.body.dataset.updates") != updates; }));
    EXPECT_TRUE(Eventually(
        [&] { return browser.Run("return document.getElementById('line-results').textContent") != before; }));
    const std::string png = browser.Screenshot();
    // The PNG signature's first four bytes, which also shows that the Base64 decoding worked.
    EXPECT_EQ(png.substr(0, 4), "\x89PNG");
    // Screenshots are kept only if this variable names a folder. The folder must exist, as
    // ofstream doesn't create one.
    if (const char* keep = std::getenv("KORVEL_SCREENSHOTS")) {
        std::ofstream(fs::path(keep) / "line-page.png", std::ios::binary) << png;
    }
}

TEST_F(LinePageTest, ThePageSpeaksTheUsersLanguage)
{
    // LC_ALL outranks LANG, so it is emptied, which counts as unset; a value inherited from the
    // test's environment would otherwise decide the language.
    const auto line = Line({"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN", "LC_ALL="});
    Browser browser(dir.path());
    ASSERT_TRUE(browser.ok()) << browser.why();
    browser.Go(page);
    EXPECT_EQ(browser.Run("return document.documentElement.lang"), "zh");
    EXPECT_EQ(browser.Run("return document.querySelector('h1').textContent"), "Korvel：产线");
    ASSERT_TRUE(Eventually([&] { return browser.Run("return document.body.dataset.updates || '0'") != "0"; }));
    // The uploader published the state as "passed"; the page must show it translated. This text
    // comes with the live data, hence the wait before it, while the title is there on loading.
    EXPECT_EQ(browser.Run("return document.querySelector('#stations .tile .state').textContent"), "通过");
    if (const char* keep = std::getenv("KORVEL_SCREENSHOTS")) {
        std::ofstream(fs::path(keep) / "line-page-zh.png", std::ios::binary) << browser.Screenshot();
    }
}

}  // namespace

namespace {

TEST_F(LinePageTest, TheReportOfTheRecordFilesMakesThePagesFigures)
{
    const auto line = Line();
    httplib::Client http("127.0.0.1", port);
    const auto served = http.Get("/figures.json");
    ASSERT_TRUE(served);
    json page = json::parse(served->body);
    // The served figures carry the bounds of their period, which the report's don't; all other
    // keys must be equal.
    page.erase("from");
    page.erase("to");
    // The same records, from the journal, with no server.
    const std::string html = (dir / "report.html").string();
    const std::string csv = (dir / "report.csv").string();
    // The single quotes keep the shell from splitting paths. Standard output goes to a file, from
    // which the summary is read below.
    const std::string command = std::string("'") + KORVEL_CLI + "' report '" + journal + "' --html '" + html +
                                "' --csv '" + csv + "' > '" + (dir / "report.txt").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(html);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("const STATIC = ");
    ASSERT_NE(at, std::string::npos);
    const std::size_t from = at + std::strlen("const STATIC = ");
    // The figures end at the first ";\n" after the marker. JSON writes a newline within a string
    // as an escape, so no serial can end the cut early. Invalid JSON throws here and fails the
    // test.
    const json report = json::parse(text.substr(from, text.find(";\n", from) - from));
    EXPECT_EQ(report, page);
    std::ifstream said((dir / "report.txt").string());
    const std::string summary((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_NE(summary.find("report: 1 file(s), 10 results, 5 passed, 5 failed, yield 50.0 %"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("block-refused"), std::string::npos) << summary;
    // The period's records as CSV: every record, a line each, no cell a formula.
    const auto exported = http.Get("/export.csv");
    ASSERT_TRUE(exported);
    // Twelve records and a heading line. Unlike the figures, the export also holds the two records
    // that aren't results.
    EXPECT_EQ(std::count(exported->body.begin(), exported->body.end(), '\n'), 13) << exported->body;
    // The apostrophe before '=' makes a spreadsheet read the cell as text; the quotes within it
    // are doubled, as CSV asks.
    EXPECT_NE(exported->body.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << exported->body;
    EXPECT_NE(exported->body.find("<img src=x onerror=alert(1)>"), std::string::npos);
    // A serial that is markup stays a value in the CSV, and no cell reads as a formula.
    std::ifstream table(csv);
    const std::string cells((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    // The row of the whole line: station and socket stay empty, then 10 results, 5 passed, 5
    // failed and the yield.
    EXPECT_NE(cells.find("line,,,10,5,5,50.0,"), std::string::npos) << cells;
}

}  // namespace
