// The line's database as the ledger needs it: one session, statements with
// bound parameters and a deadline, notifications. PostgreSQL through libpq
// here; a backend is a Db and a Connect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ledger {

using Value = std::optional<std::string>;  // nullopt: SQL NULL

struct Rows {
    std::vector<std::vector<Value>> rows;
    long long affected = 0;  // rows a statement inserted, updated or deleted
};

class Db {
public:
    virtual ~Db() = default;
    // Runs one statement, every value a bound parameter ($1, $2, ...), within
    // `timeoutMs`; false with the server's or the network's reason. A statement
    // that ran past its time leaves the session broken.
    virtual bool Exec(const std::string& sql, const std::vector<Value>& params, Rows* out, std::string& why,
                      int timeoutMs = 10000) = 0;
    // The SQLSTATE of the last statement's error ("": none, or no answer came).
    virtual std::string SqlState() const = 0;
    // The session is gone: every later statement fails until a new Connect.
    virtual bool Broken() const = 0;
    // Waits at most `timeoutMs` for a notification; the channels' payloads that came.
    virtual std::vector<std::string> Notifications(int timeoutMs) = 0;
};

// A session with the database `url` names (a libpq connection string or a
// URI), or null with the reason.
std::unique_ptr<Db> Connect(const std::string& url, int timeoutMs, std::string& why);

// `url` as it may be shown or logged: its password, if any, as "****".
std::string Masked(const std::string& url);

}  // namespace ledger
