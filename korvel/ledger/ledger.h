// The line's ledger: one PostgreSQL database that every station of a line
// writes its records to and claims its boards in. A station's record file
// stays its journal: each record goes there first, and from there into the
// ledger exactly once (each carries an `id`; uploads are idempotent, in the
// journal's order, retried while the server is away and resumed by the
// station's next start). Claims are the database session's own advisory
// locks, so a station that dies lets go of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/db.h"

namespace ledger {

// The schema this Korvel writes and reads. A ledger with a newer one is refused.
inline constexpr int kSchemaVersion = 1;

// Creates or upgrades Korvel's schema in one transaction (stations that
// start together upgrade it once); false with the reason, which says what to
// do where the role may not create it or the schema is newer.
bool EnsureSchema(Db& db, std::string& why);

// The files a job writes, by their hashes.
struct JobHashes {
    std::string job;      // the job file's SHA-256
    std::string name;     // the job file as the engineer named it
    std::string package;  // the package file's
    std::string module;   // the module file's; "": none
};

// Records `job` as approved by the session's role; false with the reason
// (a role without the right to approve gets the server's own words).
bool Approve(Db& db, const JobHashes& job, std::string& why);

enum class Approval { Approved, NotApproved, FilesDiffer, Unknown };
// Whether `job` is approved in the ledger, with its files; `said` tells who
// approved it and when, or why not.
Approval CheckApproval(Db& db, const JobHashes& job, std::string& said);

struct ClaimAnswer {
    enum class State {
        Claimed,    // this station writes it; held until released or the session ends
        Passed,     // passed on this line with these files: `station`, `at`
        Elsewhere,  // another station holds it now: `station` (and since `at`)
        Unknown,    // the ledger cannot be asked now: `why`
    } state = State::Unknown;
    std::string station;
    std::string at;
    std::string why;
};

struct LedgerSettings {
    std::string url;
    std::string station;  // this station's name on the line
    std::string host;
    std::string journal;  // the record file the uploads come from
    std::string job;      // the job file, for the stations' table
    std::string imageSha256;
    std::string moduleSha256;
    bool uniqueSerials = false;  // double writes are looked for after each upload
    int retryMs = 1000;          // between attempts to reach a server that is away
};

// What the station shows of the ledger.
struct LedgerState {
    bool connected = false;
    std::size_t waiting = 0;  // journal records not yet in the ledger
    std::string since;        // UTC: unreachable since
    std::string why;          // the last failure
};

// A station's ledger, in a thread of its own: nothing the station does waits
// on the network but a claim, which waits at most its own time.
class Ledger {
public:
    // `session` is the one the station opened to check its schema and job.
    Ledger(LedgerSettings settings, std::unique_ptr<Db> session);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Claims `serial` before anything is written to its board: one round trip.
    ClaimAnswer Claim(const std::string& serial, int waitMs = 5000);
    // Lets go of `serial` once every record the journal holds now is in the ledger.
    void Release(const std::string& serial);
    // The journal has new lines.
    void JournalGrew();
    // The station's view, for the supervisor's page (sent at most twice a second).
    void Publish(const nlohmann::json& view);
    LedgerState State() const;
    // Lines for the operator the ledger's thread found (double writes, claims
    // lost while the ledger was away), oldest first.
    std::vector<std::string> TakeLines();
    // Uploads what waits for at most `waitMs`; whether nothing waits any more.
    bool Flush(int waitMs);

private:
    struct Request;
    void Run();
    bool Reach();
    // Uploads the next batch; false when the ledger could not take it.
    bool Upload();
    void ReadJournal();
    void Lost(const std::string& why);
    void Refused(const std::string& why);
    void Say(const std::string& line);
    ClaimAnswer ClaimNow(const std::string& serial);

    const LedgerSettings m_settings;
    std::unique_ptr<Db> m_db;  // the thread's alone once it runs
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::shared_ptr<Request>> m_requests;
    bool m_stopping = false;
    bool m_grew = true;
    std::optional<nlohmann::json> m_view;
    LedgerState m_state;
    std::uint64_t m_read = 0;  // journal bytes read, as the thread last said
    std::vector<std::string> m_lines;
    // The thread's own:
    std::uint64_t m_offset = 0;  // journal bytes read
    std::string m_partial;       // a line not ended yet
    struct Pending {
        std::string id;
        std::string row;        // the row as the upload sends it (JSON)
        std::uint64_t end = 0;  // the journal's offset after its line
    };
    std::deque<Pending> m_pending;
    std::map<std::string, int> m_sameLines;  // lines without an id: how often each came
    std::uint64_t m_uploaded = 0;            // journal offset up to which everything is in
    std::map<std::string, int> m_held;       // serials claimed, by claim count
    std::string m_started;                   // UTC
    std::int64_t m_lastPublish = 0;
    std::int64_t m_nextAttempt = 0;
    std::int64_t m_nextUpload = 0;  // after the ledger refused the records
    std::thread m_thread;
};

}  // namespace ledger
