// The ledger's database through libpq. Statements go out with
// PQsendQueryParams and are waited for with poll and a deadline, so a
// server that went away costs a time-out, never a hung station. libpq
// (with the TLS, Kerberos and LDAP libraries it brings) is loaded the first
// time a ledger is asked for, from the system's library path as the dynamic
// linker would: every other run of korvel-cli (a worker, an inspect) starts
// without it.
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <libpq-fe.h>

#include "ledger/db.h"
#include "ledger/records.h"

namespace ledger {

namespace {

using Clock = std::chrono::steady_clock;

// The libpq functions the ledger calls, from the system's libpq.so.5.
struct Pq {
    // decltype reads only the type from libpq-fe.h, so naming a function here makes no link-time
    // reference to libpq. A new function needs a field here and a matching take() line in Libpq().
    decltype(&::PQconnectdbParams) connectdbParams;
    decltype(&::PQstatus) status;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQfinish) finish;
    decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&::PQsendQuery) sendQuery;
    decltype(&::PQsendQueryParams) sendQueryParams;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQnfields) nfields;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQgetlength) getlength;
    decltype(&::PQcmdTuples) cmdTuples;
    decltype(&::PQresultErrorField) resultErrorField;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQclear) clear;
    decltype(&::PQflush) flush;
    decltype(&::PQisBusy) isBusy;
    decltype(&::PQsocket) socket;
    decltype(&::PQconsumeInput) consumeInput;
    decltype(&::PQnotifies) notifies;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQconninfoFree) conninfoFree;
};

// Loaded once; null, with the reason, where the system has no libpq.
const Pq* Libpq(std::string* why = nullptr)
{
    // Declared before the loader's result because the lambda below writes the reason into it while
    // that result is being initialised.
    static std::string failed;
    // A function-local static runs its initialiser once, and other threads wait for it. A failed
    // load is therefore remembered as well: later calls get the same null and the same reason
    // without a second try.
    static const Pq* const loaded = []() -> const Pq* {
        // RTLD_NOW makes a library with unresolved functions fail here instead of in the middle of
        // a statement. The handle is not closed, so the pointers taken from it stay valid until
        // the process ends.
        void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = ::dlerror();
            failed = std::string("libpq (Debian's libpq5) cannot be loaded: ") + (error ? error : "not found");
            return nullptr;
        }
        static Pq pq;
        bool all = true;
        // The cast takes its type from the slot, but nothing compares the slot with the name
        // string: a mismatched pair would compile and then call the wrong function. One missing
        // symbol leaves `all` false for good.
        const auto take = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
            all = all && slot != nullptr;
        };
        take(pq.connectdbParams, "PQconnectdbParams");
        take(pq.status, "PQstatus");
        take(pq.errorMessage, "PQerrorMessage");
        take(pq.finish, "PQfinish");
        take(pq.setNoticeProcessor, "PQsetNoticeProcessor");
        take(pq.sendQuery, "PQsendQuery");
        take(pq.sendQueryParams, "PQsendQueryParams");
        take(pq.getResult, "PQgetResult");
        take(pq.resultStatus, "PQresultStatus");
        take(pq.ntuples, "PQntuples");
        take(pq.nfields, "PQnfields");
        take(pq.getisnull, "PQgetisnull");
        take(pq.getvalue, "PQgetvalue");
        take(pq.getlength, "PQgetlength");
        take(pq.cmdTuples, "PQcmdTuples");
        take(pq.resultErrorField, "PQresultErrorField");
        take(pq.resultErrorMessage, "PQresultErrorMessage");
        take(pq.clear, "PQclear");
        take(pq.flush, "PQflush");
        take(pq.isBusy, "PQisBusy");
        take(pq.socket, "PQsocket");
        take(pq.consumeInput, "PQconsumeInput");
        take(pq.notifies, "PQnotifies");
        take(pq.freemem, "PQfreemem");
        take(pq.conninfoParse, "PQconninfoParse");
        take(pq.conninfoFree, "PQconninfoFree");
        if (!all) {
            failed = "the system's libpq lacks a function Korvel calls: install Debian's libpq5";
            return nullptr;
        }
        return &pq;
    }();
    if (loaded == nullptr && why != nullptr) *why = failed;
    return loaded;
}

// Milliseconds left for poll, cut off at 0 because poll takes a negative time-out as "wait
// forever". Fractions are dropped, so 0.4 ms left already counts as none.
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// libpq ends its messages with a newline, which would break up the caller's own text. Null becomes
// an empty string, which callers test for before they put in words of their own.
std::string Trimmed(const char* text)
{
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Owns one open connection, from construction until the destructor finishes it. Exec and
// Notifications both read from the same socket through libpq, and either can mark the session
// broken. That mark is not taken back, so going on means calling Connect again.
class PqDb final : public Db {
public:
    PqDb(PGconn* conn, const Pq& pq) : m_pq(pq), m_conn(conn)
    {
        // The server's notices (a lock let go of twice, say) are no news for the operator.
        m_pq.setNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
    }
    ~PqDb() override { m_pq.finish(m_conn); }
    // A copy would finish the same PGconn a second time.
    PqDb(const PqDb&) = delete;
    PqDb& operator=(const PqDb&) = delete;

    std::string SqlState() const override { return m_sqlState; }
    // libpq's status alone is not enough: after a time-out it can still say CONNECTION_OK, while
    // the late answer to the old statement is on its way. m_broken covers that case.
    bool Broken() const override { return m_broken || m_pq.status(m_conn) != CONNECTION_OK; }

    // Sends the statement, then alternates Wait and getResult until getResult gives null, which is
    // how libpq says the statement is finished and the next may be sent. False comes with a reason
    // in `why`; SqlState() tells a server's refusal apart where the server gave a code.
    bool Exec(const std::string& sql, const std::vector<Value>& params, Rows* out, std::string& why,
              int timeoutMs) override
    {
        if (Broken()) {
            why = "the connection to the ledger is closed";
            return false;
        }
        std::vector<const char*> values;
        values.reserve(params.size());
        // These pointers borrow from `params`, which outlives the call. An empty optional goes out
        // as a null pointer, which libpq sends as SQL NULL; an empty string stays an empty string.
        for (const Value& value : params) values.push_back(value ? value->c_str() : nullptr);
        // Cleared before sending, so that a time-out or a lost connection does not show the
        // previous statement's code.
        m_sqlState.clear();
        // Without values, a script of several statements (the schema's own, never outside text).
        const bool sent = values.empty() ? m_pq.sendQuery(m_conn, sql.c_str())
                                         : m_pq.sendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()),
                                                                nullptr, values.data(), nullptr, nullptr, 0);
        if (!sent) {
            return Lost(why);
        }
        // One deadline for the whole call, not for each result: a script of three statements with
        // 5000 ms has 5000 ms for all three together.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool ok = true;
        bool any = false;
        for (;;) {
            // getResult blocks while libpq is busy, so Wait has to come first each time round.
            // When Wait gives false it has already marked the session broken, so results left
            // behind here cannot be taken for the next statement's.
            if (!Wait(deadline, why)) return false;
            PGresult* result = m_pq.getResult(m_conn);
            if (result == nullptr) break;
            any = true;
            const ExecStatusType status = m_pq.resultStatus(result);
            if (status == PGRES_TUPLES_OK && out) {
                const int n = m_pq.ntuples(result);
                const int columns = m_pq.nfields(result);
                // Each result set replaces the one before it, so a script with several queries
                // leaves the rows of its last one.
                out->rows.clear();
                out->rows.reserve(static_cast<std::size_t>(n));
                for (int r = 0; r < n; ++r) {
                    std::vector<Value> row;
                    for (int c = 0; c < columns; ++c) {
                        // Asked before getvalue, which returns an empty string for NULL too;
                        // without this the two would look the same to the caller.
                        if (m_pq.getisnull(result, r, c)) {
                            row.emplace_back(std::nullopt);
                        } else {
                            row.emplace_back(std::string(m_pq.getvalue(result, r, c),
                                                         static_cast<std::size_t>(m_pq.getlength(result, r, c))));
                        }
                    }
                    out->rows.push_back(std::move(row));
                }
            }
            if (status == PGRES_COMMAND_OK && out) {
                const char* affected = m_pq.cmdTuples(result);
                // cmdTuples gives the count as text, "3" for an UPDATE of three rows, and an empty
                // string for a command without a count, such as CREATE TABLE, which becomes 0.
                out->affected = affected && *affected ? std::atoll(affected) : 0;
            }
            // The first error is kept, and the loop goes on after it because the remaining results
            // must still be drained before the connection can take another statement.
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
                ok = false;
                const char* state = m_pq.resultErrorField(result, PG_DIAG_SQLSTATE);
                m_sqlState = state ? state : "";
                // State and message point into the result, so both are copied before it is cleared
                // below.
                why = Trimmed(m_pq.resultErrorMessage(result));
                if (why.empty()) why = Trimmed(m_pq.errorMessage(m_conn));
            }
            m_pq.clear(result);
        }
        if (!any) {
            why = Trimmed(m_pq.errorMessage(m_conn));
            return false;
        }
        // The server may answer and then close the connection. The answer still counts; the next
        // call is refused.
        if (m_pq.status(m_conn) != CONNECTION_OK) m_broken = true;
        return ok;
    }

    // Returns the payloads received, waiting at most once. Other input also ends the wait, so an
    // empty list can come back before timeoutMs is over. A lost connection gives an empty list as
    // well; Broken() tells the two apart.
    std::vector<std::string> Notifications(int timeoutMs) override
    {
        std::vector<std::string> got;
        if (Broken()) return got;
        // Notifications can arrive along with an Exec's results and already lie in libpq's memory.
        // poll would not wake for those, so they are handed out before any waiting.
        Take(got);
        if (!got.empty()) return got;
        pollfd fd{m_pq.socket(m_conn), POLLIN, 0};
        if (fd.fd < 0) {
            m_broken = true;
            return got;
        }
        if (::poll(&fd, 1, timeoutMs) > 0) {
            // Even when reading fails, the Take below still hands out what libpq had received by
            // then.
            if (!m_pq.consumeInput(m_conn)) m_broken = true;
            Take(got);
        }
        return got;
    }

private:
    // Keeps the payload and drops the channel name. Each PGnotify belongs to the caller and was
    // allocated by libpq, so it goes back through libpq's own freemem.
    void Take(std::vector<std::string>& got)
    {
        while (PGnotify* note = m_pq.notifies(m_conn)) {
            got.emplace_back(note->extra ? note->extra : "");
            m_pq.freemem(note);
        }
    }

    // Until the next result can be taken without blocking, or the deadline.
    bool Wait(Clock::time_point deadline, std::string& why)
    {
        for (;;) {
            if (m_pq.flush(m_conn) < 0) return Lost(why);
            // Checked before the clock: a result that is already complete is accepted even if the
            // deadline has just passed. isBusy also parses what consumeInput read in the previous
            // round.
            if (!m_pq.isBusy(m_conn)) return true;
            pollfd fd{m_pq.socket(m_conn), POLLIN, 0};
            if (fd.fd < 0) return Lost(why);
            const int left = Remaining(deadline);
            // With no time left poll is skipped and the 0 leads straight to the time-out below.
            const int ready = left > 0 ? ::poll(&fd, 1, left) : 0;
            if (ready == 0) {
                // No answer in time: the session cannot be trusted with the next statement.
                m_broken = true;
                why = "the ledger did not answer in time";
                return false;
            }
            // A signal is no failure: the loop goes round again and works out the remaining time
            // afresh, so interruptions do not extend the deadline.
            if (ready < 0 && errno != EINTR) return Lost(why);
            if (!m_pq.consumeInput(m_conn)) return Lost(why);
        }
    }

    // Returns false in every case, so that a caller can mark the session, fill in the reason and
    // leave in one statement.
    bool Lost(std::string& why)
    {
        m_broken = true;
        why = Trimmed(m_pq.errorMessage(m_conn));
        if (why.empty()) why = "the connection to the ledger was lost";
        return false;
    }

    // Refers to the static table inside Libpq(), which outlives the connections made with it.
    const Pq& m_pq;
    PGconn* m_conn;
    bool m_broken = false;
    std::string m_sqlState;
};

// Writes a value the way a libpq connection string expects it: korvel stays as it is, a b becomes
// 'a b', it's becomes 'it\'s', and an empty value becomes '' so that the key does not swallow what
// follows.
std::string Quoted(const std::string& value)
{
    bool plain = !value.empty();
    for (const char c : value) plain = plain && c != ' ' && c != '\'' && c != '\\';
    if (plain) return value;
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

// Returns an open connection, or null with the reason in `why`. Until PqDb takes the PGconn over,
// each failing path has to finish it itself.
std::unique_ptr<Db> Connect(const std::string& url, int timeoutMs, std::string& why)
{
    const Pq* pq = Libpq(&why);
    if (pq == nullptr) return nullptr;
    // Our defaults first: what the URL itself says wins. Keepalives find a
    // server that went away while the station waits on nothing.
    const std::string seconds = std::to_string(std::max(1, timeoutMs / 1000));
    // Matched with `values` by position, and both lists end in a null: an entry added to one needs
    // its partner at the same place in the other.
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          nullptr};
    // On an idle connection, 10 s of silence and then 3 probes 5 s apart find a dead server after
    // about 25 s.
    const char* values[] = {seconds.c_str(), "korvel", "1", "10", "5", "3", "15000", url.c_str(), nullptr};
    // The last argument, 1, makes libpq expand `dbname` as a whole connection string. As dbname
    // stands last, its settings replace the defaults listed before it.
    PGconn* conn = pq->connectdbParams(keys, values, 1);
    if (conn == nullptr) {
        // libpq returns null only when it cannot allocate the connection object; other failures
        // come back as a connection whose status is bad.
        why = "out of memory";
        return nullptr;
    }
    if (pq->status(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before finish frees it.
        why = Trimmed(pq->errorMessage(conn));
        pq->finish(conn);
        return nullptr;
    }
    return std::make_unique<PqDb>(conn, *pq);
}

std::string Masked(const std::string& url)
{
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return MaskedUri(url);
    // Without libpq to read it, nothing of the string is shown.
    const Pq* pq = Libpq();
    if (pq == nullptr) return "(a connection string)";
    char* error = nullptr;
    PQconninfoOption* options = pq->conninfoParse(url.c_str(), &error);
    if (options == nullptr) {
        // The parser's message can quote pieces of the string, so it is freed without being shown.
        if (error) pq->freemem(error);
        return "(a connection string that does not parse)";
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        // The parser lists every option libpq knows; those the string does not set have a null
        // value.
        if (o->val == nullptr) continue;
        const bool secret = std::strcmp(o->keyword, "password") == 0;
        if (!out.empty()) out.push_back(' ');
        out.append(o->keyword).append("=").append(secret ? std::string("****") : Quoted(o->val));
    }
    pq->conninfoFree(options);
    return out;
}

}  // namespace ledger
