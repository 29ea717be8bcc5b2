// korvel-line, what korvel-cli line runs: the supervisor's page, served read-only from the line's ledger:
// every station with its sockets live (their views, as they publish them),
// yield and first-pass yield per station and socket, results per hour, the
// failures' Pareto chart, alarms, a board's history by serial number and a
// period's records as CSV. HTTP is cpp-httplib's; the page follows the
// ledger through LISTEN/NOTIFY, handed to the browser as server-sent events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "cli/exit_codes.h"
#include "cli/line_page.h"
#include "cli/line_server.h"
#include "ledger/db.h"
#include "ledger/figures.h"
#include "ledger/ledger.h"
#include "ledger/records.h"
#include "platform/pause.h"
#include "station/interrupt.h"

namespace cli {

namespace {

// A station silent this long is said to be out of touch (its view goes out twice a second, its heartbeat every 10 s).
constexpr int kStaleSeconds = 30;
// The figures' default period, back from now.
constexpr int kDefaultHours = 24;
// A page hears of the ledger's news at most this often.
constexpr int kEventGapMs = 400;
// Each open page holds a thread for its events: room for a line's supervisors and their screens.
constexpr std::size_t kServerThreads = 32;

// An SQL literal with its own single quotes, ready to be pasted into a query. The double quotes
// make to_char copy T and Z as they are, and MI is the minutes, since MM is the month. A time
// comes out as 2027-01-04T08:00:00Z.
const char* const kUtcFormat = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";

// Pastes `column` into the SQL as it stands, so it takes fixed column names only, never text from
// a request. For a timestamptz column, AT TIME ZONE gives the UTC clock whatever the session's
// time zone is; without it the final Z could be untrue.
std::string UtcOf(const char* column)
{
    return std::string("to_char(") + column + " AT TIME ZONE 'UTC', " + kUtcFormat + ")";
}

// The page's one session for its questions (read-only), made again when lost.
class Questions {
public:
    explicit Questions(std::string url) : m_url(std::move(url)) {}

    // Server threads share the one session, and the lock is held until the answer is in, so
    // questions run one after another and a slow one delays the rest. A failed question is not
    // tried again here: if it broke the session, the next call connects anew.
    bool Ask(const std::string& sql, const std::vector<ledger::Value>& params, ledger::Rows& rows, std::string& why)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_db || m_db->Broken()) {
            m_db = ledger::Connect(m_url, 5000, why);
            if (!m_db) return false;
            // The page only reads: the session refuses any write.
            if (!m_db->Exec("SET default_transaction_read_only = on", {}, nullptr, why)) {
                // Dropped, or the next call would find an unbroken session and use it without the
                // read-only setting.
                m_db.reset();
                return false;
            }
        }
        return m_db->Exec(sql, params, &rows, why, 30000);
    }

private:
    std::string m_url;
    std::mutex m_mutex;
    std::unique_ptr<ledger::Db> m_db;
};

// The ledger's news: a count for each table the page shows, growing at
// each notification (the payload names the table).
class News {
public:
    // The numbers matter only as equal or different to what a reader saw before; one change may
    // count more than once.
    struct Counts {
        std::uint64_t records = 0;
        std::uint64_t stations = 0;
        bool operator==(const Counts& other) const { return records == other.records && stations == other.stations; }
    };
    explicit News(std::string url) : m_url(std::move(url)), m_thread([this] { Run(); }) {}
    // Run looks at m_stop once a round, so the join waits out whatever call or pause the thread is
    // in.
    ~News()
    {
        m_stop = true;
        m_thread.join();
    }
    Counts Now()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }
    // Until the counts differ from `seen`, or `timeout`; the counts.
    Counts Wait(const Counts& seen, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before sleeping, so news that came between two calls returns at
        // once instead of being missed. It also sends a wake-up with nothing new back to sleep.
        // Counts equal to `seen` mean the time ran out.
        m_changed.wait_for(lock, timeout, [&] { return !(m_counts == seen) || m_stop; });
        return m_counts;
    }
    void Wake()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }

private:
    // The thread's loop: keeps a session of its own that listens, and turns its notifications into
    // counts. LISTEN belongs to a session, so each new connection has to ask for it again.
    void Run()
    {
        std::unique_ptr<ledger::Db> db;
        while (!m_stop) {
            if (!db || db->Broken()) {
                std::string why;
                db = ledger::Connect(m_url, 5000, why);
                if (!db || !db->Exec("LISTEN korvel_line", {}, nullptr, why)) {
                    // Without the reset, a session that connected but does not listen would be
                    // taken for a good one in the next round. The pause keeps an unreachable
                    // ledger from being tried in a tight loop.
                    db.reset();
                    plat::SleepMilliseconds(1000);
                    continue;
                }
                // Must follow LISTEN: a change made between the two is then covered by this count
                // or by a notification. The other way round it could be lost.
                Bump({"records", "stations"});  // what changed while it listened to nothing
            }
            Bump(db->Notifications(250));
        }
    }
    // Counts the whole list under one lock, so a reader sees records and stations that came
    // together as one change. Names other than these two count nothing.
    void Bump(const std::vector<std::string>& tables)
    {
        if (tables.empty()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& table : tables) {
            if (table == "records") ++m_counts.records;
            if (table == "stations") ++m_counts.stations;
        }
        m_changed.notify_all();
    }

    std::string m_url;
    std::atomic<bool> m_stop{false};
    Counts m_counts;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Declared last on purpose: members are initialised in this order, and the thread uses the
    // ones above as soon as it starts.
    std::thread m_thread;
};

bool SplitListen(const std::string& listen, std::string& host, int& port)
{
    // The last colon divides, since an IPv6 address has colons of its own: "[::1]:8080" gives the
    // host ::1, without brackets, and port 8080.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = listen.substr(colon + 1);
    // At most five digits, so stoi cannot overflow; 99999 still gets through here and is refused
    // by the range below, as is 0.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(digits);
    return port > 0 && port < 65536;
}

// The period a request asks for: ISO times, or the last day.
bool Period(const httplib::Request& request, std::string& from, std::string& to, std::string& why)
{
    from = request.has_param("from") ? request.get_param_value("from") : "";
    to = request.has_param("to") ? request.get_param_value("to") : "";
    for (const std::string* value : {&from, &to}) {
        // Checked here so that a badly written time is answered as the caller's mistake (400).
        // Left to the query, the cast would fail there and be reported as trouble with the ledger
        // (503). An empty value counts as not given.
        if (!value->empty() && !ledger::ParseUtc(*value)) {
            why = "a time is written 2027-01-04T08:00:00Z";
            return false;
        }
    }
    if (from.empty()) from = ledger::UtcText(ledger::NowSeconds() - kDefaultHours * 3600);
    // The end lies an hour ahead, so records stamped somewhat later than this computer's clock
    // still fall in the period.
    if (to.empty()) to = ledger::UtcText(ledger::NowSeconds() + 3600);
    return true;
}

// Returns nothing, so a handler can write "return Fail(...)" and leave in one step.
void Fail(httplib::Response& response, int status, const std::string& why)
{
    response.status = status;
    response.set_content(why + "\n", "text/plain; charset=utf-8");
}

// Parses without exceptions: a text that is not JSON gives a discarded value, which is no object,
// and so an empty text. One bad record does not spoil a whole history or export.
std::string OutcomeText(const std::string& record)
{
    const nlohmann::json r = nlohmann::json::parse(record, nullptr, false);
    if (!r.is_object() || !r.contains("outcome") || !r["outcome"].is_object()) return {};
    return r["outcome"].value("text", "");
}

}  // namespace

// Runs until an interrupt and then returns kExitOk; a bad --listen gives kExitUsage, an unreadable
// ledger or a port that cannot be bound kExitUnavailable. The handlers hold references to
// `questions` and `news`, so both are declared before `server` and outlive it.
int ServeLine(const LineServe& options)
{
    std::string host;
    int port = 0;
    if (!SplitListen(options.listen, host, port)) {
        std::fprintf(stderr, "korvel-cli: --listen takes ADDRESS:PORT, such as 127.0.0.1:8080 (not %s)\n",
                     options.listen.c_str());
        return kExitUsage;
    }
    const std::string shown = ledger::Masked(options.ledger);
    Questions questions(options.ledger);
    {
        ledger::Rows rows;
        std::string why;
        // A trial question, so that a wrong URL or a missing table ends the start with a message
        // instead of a page full of errors. Only its success counts; the version is not looked at.
        if (!questions.Ask("SELECT coalesce((SELECT max(version) FROM korvel.meta), 0)", {}, rows, why)) {
            std::fprintf(stderr, "korvel-cli: cannot read the line's ledger %s: %s\n", shown.c_str(), why.c_str());
            return kExitUnavailable;
        }
    }
    News news(options.ledger);
    const bool chinese = options.chinese;
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.Get("/", [chinese](const httplib::Request&, httplib::Response& response) {
        response.set_content(LinePage(chinese, ""), "text/html; charset=utf-8");
    });
    server.Get("/figures.json", [&questions](const httplib::Request& request, httplib::Response& response) {
        std::string from;
        std::string to;
        std::string why;
        if (!Period(request, from, to, why)) return Fail(response, 400, why);
        ledger::Rows rows;
        // The start belongs to the period and the end does not, so two periods that meet share no
        // record.
        if (!questions.Ask("SELECT record::text, station FROM korvel.records WHERE at >= $1::timestamptz AND at < "
                           "$2::timestamptz ORDER BY seq",
                           {from, to}, rows, why)) {
            return Fail(response, 503, "the ledger: " + why);
        }
        std::vector<ledger::Result> results;
        for (const auto& row : rows.rows) {
            const nlohmann::json record = nlohmann::json::parse(row[0].value_or(""), nullptr, false);
            // A record that yields no result is left out of the figures without a word.
            if (auto result = ledger::ResultOf(record, row[1].value_or(""))) results.push_back(std::move(*result));
        }
        nlohmann::json figures = ledger::FiguresJson(ledger::Compute(results));
        figures["from"] = from;
        figures["to"] = to;
        // By default dump throws on bytes that are not valid UTF-8; this handler puts a
        // replacement character in their place.
        response.set_content(figures.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
    });
    server.Get("/stations.json", [&questions](const httplib::Request&, httplib::Response& response) {
        ledger::Rows rows;
        std::string why;
        // The database compares `seen` with its own clock, so this computer's clock plays no part.
        // A station seen at 08:00:00 is not yet stale at 08:00:30, but is just after.
        if (!questions.Ask("SELECT station, host, job, " + UtcOf("seen") + ", seen < now() - interval '" +
                               std::to_string(kStaleSeconds) +
                               " seconds', view::text FROM korvel.stations "
                               "ORDER BY station",
                           {}, rows, why)) {
            return Fail(response, 503, "the ledger: " + why);
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& row : rows.rows) {
            // A missing view is read as JSON null, and one that cannot be parsed is turned into
            // null below; the page then draws the station without tiles.
            nlohmann::json view = nlohmann::json::parse(row[5].value_or("null"), nullptr, false);
            list.push_back({{"station", row[0].value_or("")},
                            {"host", row[1].value_or("")},
                            {"job", row[2].value_or("")},
                            {"seen", row[3].value_or("")},
                            {"stale", row[4].value_or("f") == "t"},
                            {"view", view.is_discarded() ? nlohmann::json() : view}});
        }
        response.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    });
    server.Get("/serial.json", [&questions](const httplib::Request& request, httplib::Response& response) {
        const std::string serial = request.has_param("sn") ? request.get_param_value("sn") : "";
        ledger::Rows rows;
        std::string why;
        // The number may match the board's serial or the record's own. The socket column shows the
        // port where no socket is recorded.
        if (!questions.Ask("SELECT " + UtcOf("at") +
                               ", station, coalesce(socket, port), outcome, record::text, "
                               "port, id FROM korvel.records WHERE board_serial = $1 OR serial = $1 ORDER BY seq",
                           {ledger::Clean(serial)}, rows, why)) {
            return Fail(response, 503, "the ledger: " + why);
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& row : rows.rows) {
            list.push_back({{"time", row[0].value_or("")},
                            {"station", row[1].value_or("")},
                            {"socket", row[2].value_or("")},
                            {"outcome", row[3].value_or("")},
                            {"text", OutcomeText(row[4].value_or(""))},
                            {"port", row[5].value_or("")},
                            {"id", row[6].value_or("")}});
        }
        response.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    });
    server.Get("/export.csv", [&questions](const httplib::Request& request, httplib::Response& response) {
        std::string from;
        std::string to;
        std::string why;
        if (!Period(request, from, to, why)) return Fail(response, 400, why);
        ledger::Rows rows;
        if (!questions.Ask("SELECT " + UtcOf("at") +
                               ", station, socket, port, serial, board_serial, procedure, "
                               "outcome, exit_code, id, record::text FROM korvel.records WHERE at >= $1::timestamptz "
                               "AND at < $2::timestamptz ORDER BY seq",
                           {from, to}, rows, why)) {
            return Fail(response, 503, "the ledger: " + why);
        }
        // These eleven names follow the order of the query's columns, so the two must change
        // together.
        std::string csv = "time,station,socket,port,serial,board serial,procedure,outcome,exit code,id,text\n";
        for (const auto& row : rows.rows) {
            // Columns 0 to 9 go out as they are. Column 10 is the whole record, of which only the
            // outcome's text is written.
            for (std::size_t i = 0; i < 10; ++i) csv += ledger::CsvField(row[i].value_or("")) + ",";
            csv += ledger::CsvField(OutcomeText(row[10].value_or(""))) + "\n";
        }
        // The first ten characters are the date: a period from 2027-01-04T08:00:00Z is saved as
        // korvel-2027-01-04.csv.
        response.set_header("Content-Disposition", "attachment; filename=\"korvel-" + from.substr(0, 10) + ".csv\"");
        response.set_content(csv, "text/csv; charset=utf-8");
    });
    server.Get("/events", [&news](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        // The server calls this again and again for as long as it returns true. `seen` and `first`
        // live in the lambda, so each open page has its own, starting from the counts at its
        // request.
        response.set_chunked_content_provider("text/event-stream", [&news, seen = news.Now(), first = true](
                                                                       std::size_t, httplib::DataSink& sink) mutable {
            // Stations publish twice a second each: the news of a moment goes out as one event, and
            // says what changed, so a page asks again only for that.
            if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(kEventGapMs));
            first = false;
            // Changes made during the pause above are not lost, as the counts went on growing.
            // From records 5 and stations 7 to 5 and 9, one "stations" event goes out for both
            // changes.
            const News::Counts now = news.Wait(seen, std::chrono::seconds(15));
            // A line that starts with a colon is a comment in an event stream, which the browser
            // ignores. Sent when 15 seconds bring no news, it lets the write fail if the page has
            // gone, which ends the stream and frees its thread.
            std::string event = ": still here\n\n";
            if (!(now == seen)) {
                const bool records = now.records != seen.records;
                const bool stations = now.stations != seen.stations;
                event = std::string("data: ") +
                        (records && stations ? "both"
                         : records           ? "records"
                                             : "stations") +
                        "\n\n";
            }
            seen = now;
            return sink.write(event.data(), event.size()) && sink.is_writable();
        });
    });
    // Bound before the stopper thread exists, so this early return leaves no running thread
    // behind, and before the address is announced.
    if (!server.bind_to_port(host, port)) {
        std::fprintf(stderr, "korvel-cli: cannot serve the page on %s (in use, or not an address of this computer)\n",
                     options.listen.c_str());
        return kExitUnavailable;
    }
    station::InstallInterruptHandlers(nullptr, true);
    // A thread of its own, because listen_after_bind below blocks this one until the server is
    // stopped.
    std::thread stopper([&server, &news] {
        while (station::Interrupts() == 0 && !server.is_running()) plat::SleepMilliseconds(50);
        while (station::Interrupts() == 0) plat::SleepMilliseconds(100);
        server.stop();
        news.Wake();
    });
    if (!options.quiet) {
        std::printf("line: the page of the ledger %s is at http://%s/ (read-only; Ctrl-C ends)\n", shown.c_str(),
                    options.listen.c_str());
        // Into a pipe, stdout is buffered in blocks, and the line would otherwise stay unseen
        // while the server runs.
        std::fflush(stdout);
    }
    server.listen_after_bind();
    // The stopper still uses `server` and `news` after the listening ends, so it must finish
    // before they are destroyed.
    stopper.join();
    return kExitOk;
}

}  // namespace cli
