// The ledger's database through ODBC: the system's odbc32 and the
// PostgreSQL driver a line installs on its Windows PCs. Statements are the
// same as libpq's: their $1..$N become ODBC's markers here, bound in the
// order they appear. Text goes both ways as UTF-16 (the drivers' Unicode
// entry points), so no code page touches a serial number.
#include <windows.h>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ledger/db.h"
#include "ledger/records.h"
#include "platform/module.h"

namespace ledger {

namespace {

std::wstring Wide(const std::string& text) { return plat::FromUtf8(text); }
std::string Narrow(const std::wstring& text) { return plat::ToUtf8(text); }

// $N outside quotes, dollar quotes and comments becomes ?, and the values
// are listed in the order their markers appear.
std::string Markers(const std::string& sql, const std::vector<Value>& params, std::vector<const Value*>& order)
{
    std::string out;
    order.clear();
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = sql.find(c, i + 1);
            const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
            out.append(sql, i, stop - i);
            i = stop;
        } else if (c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
            std::size_t j = i + 1;
            while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
            const std::size_t n = std::stoul(sql.substr(i + 1, j - i - 1));
            order.push_back(n >= 1 && n <= params.size() ? &params[n - 1] : nullptr);
            out += '?';
            i = j;
        } else if (c == '$') {
            // A dollar quote: $tag$ ... $tag$ as it stands.
            const std::size_t close = sql.find('$', i + 1);
            const std::string tag = close == std::string::npos ? "$" : sql.substr(i, close - i + 1);
            const std::size_t end = sql.find(tag, i + tag.size());
            const std::size_t stop = end == std::string::npos ? sql.size() : end + tag.size();
            out.append(sql, i, stop - i);
            i = stop;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

class OdbcDb final : public Db {
public:
    OdbcDb(SQLHENV env, SQLHDBC dbc) : m_env(env), m_dbc(dbc) {}
    ~OdbcDb() override
    {
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    OdbcDb(const OdbcDb&) = delete;
    OdbcDb& operator=(const OdbcDb&) = delete;

    std::string SqlState() const override { return m_sqlState; }
    bool Broken() const override { return m_broken; }
    std::vector<std::string> Notifications(int timeoutMs) override
    {
        // ODBC carries no notifications: the stations need none, the page runs on Linux.
        ::Sleep(static_cast<DWORD>(timeoutMs));
        return {};
    }

    bool Exec(const std::string& sql, const std::vector<Value>& params, Rows* out, std::string& why,
              int timeoutMs) override
    {
        m_sqlState.clear();
        if (m_broken) {
            why = "the connection to the ledger is closed";
            return false;
        }
        // A transaction is the connection's own in ODBC, not a statement.
        if (sql == "BEGIN") return Attr(SQL_AUTOCOMMIT_OFF, why);
        if (sql == "COMMIT" || sql == "ROLLBACK") {
            const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, sql == "COMMIT" ? SQL_COMMIT : SQL_ROLLBACK);
            if (!SQL_SUCCEEDED(rc)) return Failed(SQL_HANDLE_DBC, m_dbc, why);
            return Attr(SQL_AUTOCOMMIT_ON, why);
        }
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt))) return Failed(SQL_HANDLE_DBC, m_dbc, why);
        struct Free {
            SQLHSTMT stmt;
            ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, stmt); }
        } freed{stmt};
        SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max(1, timeoutMs / 1000))), 0);
        std::vector<const Value*> order;
        std::wstring text = Wide(params.empty() ? sql : Markers(sql, params, order));
        std::vector<std::wstring> values(order.size());
        std::vector<SQLLEN> lengths(order.size());
        SQLRETURN rc = SQL_SUCCESS;
        if (order.empty()) {
            rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
        } else {
            rc = SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
            for (std::size_t i = 0; SQL_SUCCEEDED(rc) && i < order.size(); ++i) {
                const bool null = order[i] == nullptr || !order[i]->has_value();
                if (!null) values[i] = Wide(**order[i]);
                lengths[i] = null ? SQL_NULL_DATA : static_cast<SQLLEN>(values[i].size() * sizeof(wchar_t));
                const SQLULEN size = std::max<SQLULEN>(1, values[i].size());
                rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size, 0, values[i].data(),
                                      static_cast<SQLLEN>(values[i].size() * sizeof(wchar_t)), &lengths[i]);
            }
            if (SQL_SUCCEEDED(rc)) rc = SQLExecute(stmt);
        }
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Failed(SQL_HANDLE_STMT, stmt, why);
        if (out) {
            out->rows.clear();
            SQLLEN affected = 0;
            if (SQL_SUCCEEDED(SQLRowCount(stmt, &affected))) out->affected = affected;
        }
        // Every result's rows; the last that has any is the answer.
        do {
            SQLSMALLINT columns = 0;
            SQLNumResultCols(stmt, &columns);
            if (columns == 0 || out == nullptr) continue;
            out->rows.clear();
            while ((rc = SQLFetch(stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
                std::vector<Value> row;
                for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
                    std::wstring cell;
                    bool null = false;
                    wchar_t buffer[2048];
                    for (;;) {
                        SQLLEN got = 0;
                        const SQLRETURN part = SQLGetData(stmt, c, SQL_C_WCHAR, buffer, sizeof buffer, &got);
                        if (part == SQL_NO_DATA) break;
                        if (!SQL_SUCCEEDED(part)) return Failed(SQL_HANDLE_STMT, stmt, why);
                        if (got == SQL_NULL_DATA) {
                            null = true;
                            break;
                        }
                        const std::size_t chars = got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buffer)
                                                      ? sizeof buffer / sizeof(wchar_t) - 1
                                                      : static_cast<std::size_t>(got) / sizeof(wchar_t);
                        cell.append(buffer, chars);
                        if (part == SQL_SUCCESS) break;
                    }
                    row.push_back(null ? Value() : Value(Narrow(cell)));
                }
                out->rows.push_back(std::move(row));
            }
            if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return Failed(SQL_HANDLE_STMT, stmt, why);
        } while (SQL_SUCCEEDED(SQLMoreResults(stmt)));
        return true;
    }

private:
    bool Attr(SQLULEN autocommit, std::string& why)
    {
        if (SQL_SUCCEEDED(
                SQLSetConnectAttrW(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(autocommit), 0))) {
            return true;
        }
        return Failed(SQL_HANDLE_DBC, m_dbc, why);
    }

    bool Failed(SQLSMALLINT type, SQLHANDLE handle, std::string& why)
    {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        if (SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, 1024, &length))) {
            m_sqlState = Narrow(std::wstring(reinterpret_cast<wchar_t*>(state)));
            why = Narrow(std::wstring(reinterpret_cast<wchar_t*>(message)));
        } else {
            why = "the ODBC driver gave no reason";
        }
        // A connection that failed or a statement that ran past its time: the session is not to be trusted.
        if (m_sqlState.rfind("08", 0) == 0 || m_sqlState == "HYT00" || m_sqlState == "HYT01" || m_sqlState == "57P01") {
            m_broken = true;
        }
        return false;
    }

    SQLHENV m_env;
    SQLHDBC m_dbc;
    bool m_broken = false;
    std::string m_sqlState;
};

// A libpq URI (postgresql://user@host:port/db) as an ODBC connection string
// for the PostgreSQL driver, so that one job names the ledger on both
// systems; anything else is an ODBC connection string (or DSN=...) already.
std::string OdbcString(const std::string& url)
{
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (url.rfind(scheme, 0) != 0) continue;
        std::string rest = url.substr(std::strlen(scheme));
        std::string query;
        if (const std::size_t q = rest.find('?'); q != std::string::npos) {
            query = rest.substr(q + 1);
            rest.resize(q);
        }
        std::string database;
        if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
            database = rest.substr(slash + 1);
            rest.resize(slash);
        }
        std::string user;
        std::string password;
        if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
            user = rest.substr(0, at);
            rest = rest.substr(at + 1);
            if (const std::size_t colon = user.find(':'); colon != std::string::npos) {
                password = user.substr(colon + 1);
                user.resize(colon);
            }
        }
        std::string port = "5432";
        if (const std::size_t colon = rest.rfind(':');
            colon != std::string::npos && rest.find(']') == std::string::npos) {
            port = rest.substr(colon + 1);
            rest.resize(colon);
        }
        // A value with a separator in it goes in braces, which take any character but a closing brace.
        const auto braced = [](const std::string& value) {
            return value.find_first_of(";{} =") == std::string::npos && !value.empty() ? value : "{" + value + "}";
        };
        std::string out = "Driver={PostgreSQL Unicode};Server=" + braced(rest) + ";Port=" + braced(port);
        if (!database.empty()) out += ";Database=" + braced(database);
        if (!user.empty()) out += ";Uid=" + braced(user);
        if (!password.empty()) out += ";Pwd=" + braced(password);
        for (std::size_t from = 0; from < query.size();) {
            const std::size_t amp = query.find('&', from);
            const std::string pair = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
            from = amp == std::string::npos ? query.size() : amp + 1;
            if (pair.rfind("password=", 0) == 0) out += ";Pwd=" + braced(pair.substr(9));
            if (pair.rfind("sslmode=", 0) == 0) out += ";SSLmode=" + braced(pair.substr(8));
        }
        return out;
    }
    return url;
}

}  // namespace

std::unique_ptr<Db> Connect(const std::string& url, int timeoutMs, std::string& why)
{
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        why = "the system's ODBC (odbc32) cannot be used";
        return nullptr;
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        why = "the system's ODBC (odbc32) cannot be used";
        return nullptr;
    }
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max(1, timeoutMs / 1000))), 0);
    std::wstring text = Wide(OdbcString(url));
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                           nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        why = SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 1, state, &native, message, 1024, &length))
                  ? Narrow(std::wstring(reinterpret_cast<wchar_t*>(message)))
                  : "the ODBC driver could not connect";
        if (Narrow(std::wstring(reinterpret_cast<wchar_t*>(state))) == "IM002") {
            why += " (install the PostgreSQL ODBC driver, \"PostgreSQL Unicode\", or name a DSN)";
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return nullptr;
    }
    return std::make_unique<OdbcDb>(env, dbc);
}

std::string Masked(const std::string& url)
{
    // A URI keeps its form; in an ODBC string every PWD's value is hidden.
    if (url.rfind("postgres", 0) == 0) return MaskedUri(url);
    std::string out;
    for (std::size_t i = 0; i < url.size();) {
        const std::size_t equals = url.find('=', i);
        if (equals == std::string::npos) {
            out += url.substr(i);
            break;
        }
        std::string key = url.substr(i, equals - i);
        std::size_t end = equals + 1;
        if (end < url.size() && url[end] == '{') {
            // A braced value runs to its closing brace, semicolons and all.
            const std::size_t close = url.find('}', end);
            end = close == std::string::npos ? url.size() : close + 1;
        }
        end = std::min(url.find(';', end), url.size());
        std::string lower;
        for (const char c : key) {
            if (c != ' ') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out += key + "=" + (lower == "pwd" || lower == "password" ? "****" : url.substr(equals + 1, end - equals - 1));
        if (end < url.size()) out += ";";
        i = end + 1;
    }
    return out;
}

}  // namespace ledger
