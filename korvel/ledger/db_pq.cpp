// The ledger's database through libpq. Statements go out with
// PQsendQueryParams and are waited for with poll and a deadline, so a
// server that went away costs a time-out, never a hung station.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

#include "ledger/db.h"
#include "ledger/records.h"

namespace ledger {

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string Trimmed(const char* text)
{
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class PqDb final : public Db {
public:
    explicit PqDb(PGconn* conn) : m_conn(conn)
    {
        // The server's notices (a lock let go of twice, say) are no news for the operator.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
    }
    ~PqDb() override { PQfinish(m_conn); }
    PqDb(const PqDb&) = delete;
    PqDb& operator=(const PqDb&) = delete;

    std::string SqlState() const override { return m_sqlState; }
    bool Broken() const override { return m_broken || PQstatus(m_conn) != CONNECTION_OK; }

    bool Exec(const std::string& sql, const std::vector<Value>& params, Rows* out, std::string& why,
              int timeoutMs) override
    {
        if (Broken()) {
            why = "the connection to the ledger is closed";
            return false;
        }
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Value& value : params) values.push_back(value ? value->c_str() : nullptr);
        m_sqlState.clear();
        // Without values, a script of several statements (the schema's own, never outside text).
        const bool sent = values.empty() ? PQsendQuery(m_conn, sql.c_str())
                                         : PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()),
                                                             nullptr, values.data(), nullptr, nullptr, 0);
        if (!sent) {
            return Lost(why);
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool ok = true;
        bool any = false;
        for (;;) {
            if (!Wait(deadline, why)) return false;
            PGresult* result = PQgetResult(m_conn);
            if (result == nullptr) break;
            any = true;
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK && out) {
                const int n = PQntuples(result);
                const int columns = PQnfields(result);
                out->rows.clear();
                out->rows.reserve(static_cast<std::size_t>(n));
                for (int r = 0; r < n; ++r) {
                    std::vector<Value> row;
                    for (int c = 0; c < columns; ++c) {
                        if (PQgetisnull(result, r, c)) {
                            row.emplace_back(std::nullopt);
                        } else {
                            row.emplace_back(std::string(PQgetvalue(result, r, c),
                                                         static_cast<std::size_t>(PQgetlength(result, r, c))));
                        }
                    }
                    out->rows.push_back(std::move(row));
                }
            }
            if (status == PGRES_COMMAND_OK && out) {
                const char* affected = PQcmdTuples(result);
                out->affected = affected && *affected ? std::atoll(affected) : 0;
            }
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
                ok = false;
                const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
                m_sqlState = state ? state : "";
                why = Trimmed(PQresultErrorMessage(result));
                if (why.empty()) why = Trimmed(PQerrorMessage(m_conn));
            }
            PQclear(result);
        }
        if (!any) {
            why = Trimmed(PQerrorMessage(m_conn));
            return false;
        }
        if (PQstatus(m_conn) != CONNECTION_OK) m_broken = true;
        return ok;
    }

    std::vector<std::string> Notifications(int timeoutMs) override
    {
        std::vector<std::string> got;
        if (Broken()) return got;
        Take(got);
        if (!got.empty()) return got;
        pollfd fd{PQsocket(m_conn), POLLIN, 0};
        if (fd.fd < 0) {
            m_broken = true;
            return got;
        }
        if (::poll(&fd, 1, timeoutMs) > 0) {
            if (!PQconsumeInput(m_conn)) m_broken = true;
            Take(got);
        }
        return got;
    }

private:
    void Take(std::vector<std::string>& got)
    {
        while (PGnotify* note = PQnotifies(m_conn)) {
            got.emplace_back(note->extra ? note->extra : "");
            PQfreemem(note);
        }
    }

    // Until the next result can be taken without blocking, or the deadline.
    bool Wait(Clock::time_point deadline, std::string& why)
    {
        for (;;) {
            if (PQflush(m_conn) < 0) return Lost(why);
            if (!PQisBusy(m_conn)) return true;
            pollfd fd{PQsocket(m_conn), POLLIN, 0};
            if (fd.fd < 0) return Lost(why);
            const int left = Remaining(deadline);
            const int ready = left > 0 ? ::poll(&fd, 1, left) : 0;
            if (ready == 0) {
                // No answer in time: the session cannot be trusted with the next statement.
                m_broken = true;
                why = "the ledger did not answer in time";
                return false;
            }
            if (ready < 0 && errno != EINTR) return Lost(why);
            if (!PQconsumeInput(m_conn)) return Lost(why);
        }
    }

    bool Lost(std::string& why)
    {
        m_broken = true;
        why = Trimmed(PQerrorMessage(m_conn));
        if (why.empty()) why = "the connection to the ledger was lost";
        return false;
    }

    PGconn* m_conn;
    bool m_broken = false;
    std::string m_sqlState;
};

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

std::unique_ptr<Db> Connect(const std::string& url, int timeoutMs, std::string& why)
{
    // Our defaults first: what the URL itself says wins. Keepalives find a
    // server that went away while the station waits on nothing.
    const std::string seconds = std::to_string(std::max(1, timeoutMs / 1000));
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          nullptr};
    const char* values[] = {seconds.c_str(), "korvel", "1", "10", "5", "3", "15000", url.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        why = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        why = Trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    return std::make_unique<PqDb>(conn);
}

std::string Masked(const std::string& url)
{
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return MaskedUri(url);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (options == nullptr) {
        if (error) PQfreemem(error);
        return "(a connection string that does not parse)";
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (o->val == nullptr) continue;
        const bool secret = std::strcmp(o->keyword, "password") == 0;
        out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + (secret ? "****" : Quoted(o->val));
    }
    PQconninfoFree(options);
    return out;
}

}  // namespace ledger
