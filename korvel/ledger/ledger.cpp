/*
 * Keeps a line's PostgreSQL ledger in step with a station's journal file: makes the schema, checks
 * approvals, uploads records, claims serials and publishes the station's view. Callers put
 * requests, views and flags into members under m_mutex and wake the thread in Run, which takes one
 * request a pass, lets go of the mutex for file and database work, then takes it again to answer
 * through m_done. The session, the pending rows, the held serials and the offsets belong to that
 * thread and go without the mutex. The constructor takes its session as ready for use; sessions
 * opened later by Reach go through EnsureSchema first.
 */
#include "ledger/ledger.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <utility>

#include "ledger/records.h"
#include "platform/module.h"

namespace ledger {

namespace {

using Clock = std::chrono::steady_clock;

// A steady count for intervals and deadlines: it does not jump when the computer's clock is set,
// but it is no time of day. Times that people read come from UtcText(NowSeconds()).
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Rows of one upload: small enough that a claim waits little behind one.
constexpr std::size_t kBatch = 200;
// The station's view goes out at most this often, and at least this often as a sign of life.
constexpr std::int64_t kPublishMs = 500;
constexpr std::int64_t kHeartbeatMs = 10000;
constexpr int kConnectMs = 5000;
// The journal is read this much at a time.
constexpr std::size_t kReadChunk = 1 << 20;

const char* const kUtc = R"(to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))";

// The column is spliced into the SQL as text, not passed as a parameter, so give it fixed names
// and no input. Utc("approved_at") yields to_char(approved_at AT TIME ZONE 'UTC', ...), and a long
// name is cut off by the buffer of 160.
std::string Utc(const char* column)
{
    char text[160];
    std::snprintf(text, sizeof text, kUtc, column);
    return text;
}

// Version 1: records, approvals, claims, the stations' views; a
// notification on the line's channel at every change the page shows.
const char* const kSchemaV1 = R"sql(
CREATE SCHEMA IF NOT EXISTS korvel;
CREATE TABLE korvel.meta (version integer NOT NULL);
INSERT INTO korvel.meta (version) VALUES (0);
CREATE TABLE korvel.records (
  seq bigserial PRIMARY KEY,
  id text NOT NULL UNIQUE,
  station text NOT NULL,
  uploaded_by text NOT NULL,
  at timestamptz,
  port text,
  socket text,
  serial text,
  board_serial text,
  loader_serial text,
  procedure text,
  outcome text,
  exit_code integer,
  sha256 text,
  module_sha256 text,
  job_sha256 text,
  record json NOT NULL,
  uploaded timestamptz NOT NULL DEFAULT now());
CREATE INDEX records_board_serial ON korvel.records (board_serial);
CREATE INDEX records_serial ON korvel.records (serial);
CREATE INDEX records_loader_serial ON korvel.records (loader_serial);
CREATE INDEX records_at ON korvel.records (at);
CREATE TABLE korvel.approvals (
  job_sha256 text PRIMARY KEY,
  job text NOT NULL,
  package_sha256 text NOT NULL,
  module_sha256 text,
  approved_by text NOT NULL DEFAULT current_user,
  approved_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE korvel.claims (
  board_serial text PRIMARY KEY,
  station text NOT NULL,
  since timestamptz NOT NULL DEFAULT now());
CREATE TABLE korvel.stations (
  station text PRIMARY KEY,
  host text,
  job text,
  started timestamptz,
  seen timestamptz NOT NULL DEFAULT now(),
  view json);
CREATE FUNCTION korvel.notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('korvel_line', TG_TABLE_NAME);
  RETURN NULL;
END $$;
CREATE TRIGGER records_notify AFTER INSERT ON korvel.records
  FOR EACH STATEMENT EXECUTE FUNCTION korvel.notify();
CREATE TRIGGER stations_notify AFTER INSERT OR UPDATE ON korvel.stations
  FOR EACH STATEMENT EXECUTE FUNCTION korvel.notify();
CREATE FUNCTION korvel.claim(p_serial text, p_station text, p_sha256 text, p_module text)
RETURNS TABLE (state text, station text, at text) LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
  k bigint := hashtextextended('korvel.serial:' || p_serial, 0);
  who text;
  stamp timestamptz;
BEGIN
  IF NOT pg_try_advisory_lock(k) THEN
    SELECT c.station, c.since INTO who, stamp FROM korvel.claims c WHERE c.board_serial = p_serial;
    RETURN QUERY SELECT 'elsewhere'::text, who, to_char(stamp AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"');
    RETURN;
  END IF;
  SELECT r.station, r.at INTO who, stamp FROM korvel.records r
    WHERE (r.board_serial = p_serial OR r.serial = p_serial OR r.loader_serial = p_serial)
      AND r.outcome = 'success' AND r.sha256 = p_sha256
      AND coalesce(r.module_sha256, '') = coalesce(p_module, '')
    ORDER BY r.seq LIMIT 1;
  IF FOUND THEN
    PERFORM pg_advisory_unlock(k);
    RETURN QUERY SELECT 'passed'::text, who, to_char(stamp AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"');
    RETURN;
  END IF;
  INSERT INTO korvel.claims AS c (board_serial, station, since) VALUES (p_serial, p_station, now())
    ON CONFLICT (board_serial) DO UPDATE SET station = EXCLUDED.station, since = EXCLUDED.since;
  RETURN QUERY SELECT 'claimed'::text, p_station, NULL::text;
END $$;
CREATE FUNCTION korvel.release(p_serial text, p_station text) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  k bigint := hashtextextended('korvel.serial:' || p_serial, 0);
BEGIN
  WHILE pg_advisory_unlock(k) LOOP
  END LOOP;
  DELETE FROM korvel.claims c WHERE c.board_serial = p_serial AND c.station = p_station;
END $$;
)sql";

// The steps from each version to the next; step N makes version N.
const std::vector<const char*> kSteps = {kSchemaV1};
// Names the number itself, so raising kSchemaVersion stops the build here as a reminder that
// kSteps needs its entry: EnsureSchema indexes kSteps by version without a bounds check.
static_assert(kSchemaVersion == 1, "a step for every version");

// One key for every upgrade of the schema, so that stations starting together upgrade it once.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7316520441120110001)";

// Leaves `version` empty when korvel.meta does not exist, 0 when it has no row, and its highest
// number otherwise. The table is looked up by name first, because selecting from a missing table
// is an error, and inside EnsureSchema's transaction an error would spoil every statement after
// it.
bool Version(Db& db, std::optional<int>& version, std::string& why)
{
    Rows rows;
    // Text, not a boolean: ODBC drivers spell booleans their own way.
    if (!db.Exec("SELECT CASE WHEN to_regclass('korvel.meta') IS NULL THEN 'no' ELSE 'yes' END", {}, &rows, why,
                 10000)) {
        return false;
    }
    version.reset();
    if (rows.rows.empty() || rows.rows[0][0].value_or("no") != "yes") return true;
    if (!db.Exec("SELECT coalesce(max(version), 0) FROM korvel.meta", {}, &rows, why)) return false;
    version = rows.rows.empty() ? 0 : std::atoi(rows.rows[0][0].value_or("0").c_str());
    return true;
}

}  // namespace

// The first look needs no lock and ends here at nearly every start. Otherwise the version is read
// again under the lock: with no schema it is empty, counts as 0, and step 0 runs and makes version
// 1. If another station made version 1 during the wait, the loop runs no step, and the update and
// commit change nothing of substance.
bool EnsureSchema(Db& db, std::string& why)
{
    std::optional<int> version;
    if (!Version(db, version, why)) {
        why = "cannot read the ledger's schema: " + why;
        return false;
    }
    if (version && *version > kSchemaVersion) {
        why = "the ledger's schema is version " + std::to_string(*version) + ", newer than this Korvel knows (" +
              std::to_string(kSchemaVersion) + "): upgrade Korvel on this computer to use this ledger";
        return false;
    }
    if (version && *version == kSchemaVersion) return true;
    // Made or upgraded in one transaction: all of it, or nothing.
    std::string ignored;
    // `what` is put together from `why` before the rollback runs, and the rollback's own error
    // goes into `ignored`, so the caller gets the reason that came first.
    const auto fail = [&](const std::string& what) {
        db.Exec("ROLLBACK", {}, nullptr, ignored);
        why = what;
        return false;
    };
    if (!db.Exec("BEGIN", {}, nullptr, why)) return fail("cannot start the schema's upgrade: " + why);
    // A transaction's advisory lock needs no unlocking: COMMIT or ROLLBACK ends it. It has to come
    // before the second Version, or two stations could both find no schema and both try to create
    // it.
    if (!db.Exec(kSchemaLock, {}, nullptr, why)) return fail("cannot lock the schema for its upgrade: " + why);
    // Another station may have done it while this one waited for the lock.
    if (!Version(db, version, why)) return fail("cannot read the ledger's schema: " + why);
    for (int step = version.value_or(0); step < kSchemaVersion; ++step) {
        if (!db.Exec(kSteps[static_cast<std::size_t>(step)], {}, nullptr, why, 60000)) {
            return fail(std::string(version ? "cannot upgrade" : "cannot create") + " Korvel's schema in the ledger (" +
                        why + "): run Korvel once with the role that owns the line's database");
        }
    }
    // The first step puts a row with version 0 into korvel.meta for this statement to change; on
    // an empty table the update would touch nothing and the version would stay 0.
    if (!db.Exec("UPDATE korvel.meta SET version = $1::integer", {Value(std::to_string(kSchemaVersion))}, nullptr,
                 why)) {
        return fail("cannot record the schema's version: " + why);
    }
    if (!db.Exec("COMMIT", {}, nullptr, why)) return fail("cannot commit the schema: " + why);
    return true;
}

// The first approval of a job's hash stays: a second one inserts nothing, keeps the earlier role
// and time, and still returns true. The role and the time come from the table's defaults, not from
// this computer, and a job without a module is stored with a null.
bool Approve(Db& db, const JobHashes& job, std::string& why)
{
    Rows rows;
    if (!db.Exec("INSERT INTO korvel.approvals (job_sha256, job, package_sha256, module_sha256) "
                 "VALUES ($1, $2, $3, $4) ON CONFLICT (job_sha256) DO NOTHING",
                 {job.job, job.name, job.package, job.module.empty() ? Value() : Value(job.module)}, &rows, why)) {
        return false;
    }
    return true;
}

// A failed query gives Unknown, with the database's error in `said`, so that a caller can tell
// "cannot ask" from "not approved".
Approval CheckApproval(Db& db, const JobHashes& job, std::string& said)
{
    Rows rows;
    if (!db.Exec("SELECT package_sha256, module_sha256, approved_by, " + Utc("approved_at") +
                     " FROM korvel.approvals WHERE job_sha256 = $1",
                 {job.job}, &rows, said)) {
        return Approval::Unknown;
    }
    if (rows.rows.empty()) {
        said = "not approved in the ledger";
        return Approval::NotApproved;
    }
    const std::vector<Value>& row = rows.rows[0];
    said = "approved by " + row[2].value_or("?") + " at " + row[3].value_or("?");
    // A null module hash reads as "", which is also how JobHashes says that there is no module, so
    // two jobs without one match. A module on one side only is a difference.
    if (row[0].value_or("") != job.package || row[1].value_or("") != job.module) {
        said = "approved with other files (" + said + ")";
        return Approval::FilesDiffer;
    }
    return Approval::Approved;
}

// Shared by the waiting caller and the thread through a shared_ptr, so it outlives a Claim that
// has timed out. `done` and `abandoned` change under m_mutex. `answer` is written without it,
// which works because the caller reads it only after seeing `done` set under the mutex.
struct Ledger::Request {
    enum class Kind { Claim, Release } kind = Kind::Claim;
    std::string serial;
    std::uint64_t upTo = 0;  // Release: the journal's bytes that go in first
    bool done = false;
    bool abandoned = false;  // Claim: nobody waits for the answer any more
    ClaimAnswer answer;
};

// The thread starts last, when the members Run uses are set; until then nobody else can see
// m_state, so it needs no lock. m_grew starts out true, so the first pass reads the journal from
// its beginning, and rows that are already in the ledger are skipped there by their id.
Ledger::Ledger(LedgerSettings settings, std::unique_ptr<Db> session)
    : m_settings(std::move(settings)), m_db(std::move(session))
{
    m_started = UtcText(NowSeconds());
    m_lastPublish = NowMs();  // a station's first sign of life is its first view
    m_state.connected = m_db != nullptr && !m_db->Broken();
    if (!m_state.connected) m_state.since = UtcText(NowSeconds());
    m_thread = std::thread([this] { Run(); });
}

// The flag is set under the mutex that Run holds when it looks at it. The join waits for the pass
// in progress, database calls included. No other thread may still be inside a method of this
// object.
Ledger::~Ledger()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// The mutex is held from the look at m_state to the wait, which lets go of it. Both an unreachable
// ledger and a timeout come back as Unknown with the reason in `why`, so the caller must not take
// an answer other than Claimed as leave to write.
ClaimAnswer Ledger::Claim(const std::string& serial, int waitMs)
{
    auto request = std::make_shared<Request>();
    request->serial = serial;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_state.connected) {
        // Nothing to wait for: the thread reaches for the server on its own.
        ClaimAnswer answer;
        answer.why = "the ledger is unreachable since " + m_state.since + " (" + m_state.why + ")";
        return answer;
    }
    m_requests.push_back(request);
    m_wake.notify_all();
    // `done` and `abandoned` are settled under the same mutex, so there is no gap between them:
    // either the caller gets the answer, or the thread finds the request abandoned and gives back
    // a claim it won.
    if (!m_done.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return request->done; })) {
        request->abandoned = true;
        ClaimAnswer answer;
        answer.why = "the ledger did not answer within " + std::to_string(waitMs / 1000) + " s";
        return answer;
    }
    return request->answer;
}

// Write the board's record to the journal before calling this, since the journal's size at this
// moment marks what must go in first. The call does not wait. m_grew is set along with the
// request, so the thread reads the new lines before it handles the release.
void Ledger::Release(const std::string& serial)
{
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Release;
    request->serial = serial;
    request->upTo = JournalSize(m_settings.journal);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    m_grew = true;
    m_wake.notify_all();
}

void Ledger::JournalGrew()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_grew = true;
    m_wake.notify_all();
}

// A view that has not gone out yet is replaced, so the newest one is sent and the ones between are
// dropped. The thread is not woken: it looks again within kPublishMs by itself.
void Ledger::Publish(const nlohmann::json& view)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_view = view;
}

LedgerState Ledger::State() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

// Hands the lines over and leaves the list empty under one lock, so each line is given out once.
std::vector<std::string> Ledger::TakeLines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_lines, {});
}

// m_grew falls at the start of a pass, before the file is read, so it cannot show by itself that
// the reading is finished; m_read against the file's size does. Rows the ledger refused for their
// data have left m_pending and do not hold this up. The file's size is taken again at each check,
// so lines added during the wait count too.
bool Ledger::Flush(int waitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_grew = true;
    m_wake.notify_all();
    const auto idle = [&] {
        return m_requests.empty() && !m_grew && m_state.waiting == 0 && m_read >= JournalSize(m_settings.journal);
    };
    return m_done.wait_for(lock, std::chrono::milliseconds(waitMs), idle);
}

void Ledger::Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
}

// Drops the session, so callers must look at m_db again before using it. The operator's line and
// `since` belong to the change from connected to not connected; later failed attempts replace only
// `why`. m_held is kept, because Reach takes those claims again.
void Ledger::Lost(const std::string& why)
{
    m_db.reset();
    m_nextAttempt = NowMs() + m_settings.retryMs;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.connected) {
        m_state.connected = false;
        m_state.since = UtcText(NowSeconds());
        m_lines.push_back("ledger: unreachable (" + why + "); records wait in " + m_settings.journal +
                          " and go in once it is back");
    }
    m_state.why = why;
}

// The session stays, so claims and views go on; only m_nextUpload moves.
void Ledger::Refused(const std::string& why)
{
    // Said once for each new reason, and tried again later.
    m_nextUpload = NowMs() + m_settings.retryMs;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.why != why) {
        m_lines.push_back("ledger: the records are not taken (" + why + "); they wait in " + m_settings.journal);
    }
    m_state.why = why;
}

// Makes sure there is a session, at most one attempt per retryMs. A session found broken at 50000
// with retryMs 1000 sets the next attempt to 51000, so this pass returns false and a later one
// connects. A server whose schema cannot be read or made counts as unreachable too.
bool Ledger::Reach()
{
    if (m_db && !m_db->Broken()) return true;
    if (m_db) Lost("the connection was lost");
    if (NowMs() < m_nextAttempt) return false;
    std::string why;
    std::unique_ptr<Db> db = Connect(m_settings.url, kConnectMs, why);
    if (db && !EnsureSchema(*db, why)) db.reset();
    if (!db) {
        Lost(why);
        return false;
    }
    m_db = std::move(db);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_state.connected) m_lines.push_back("ledger: connected again");
        m_state.connected = true;
        m_state.why.clear();
    }
    // The claims went with the old session: taken again, and said where another station took one meanwhile.
    std::map<std::string, int> held = std::exchange(m_held, {});
    // m_held was emptied first, so ClaimNow fills it anew with what the new session really holds:
    // a serial counted twice comes back with a count of 1. If the connection breaks on the way,
    // ClaimNow drops m_db, the remaining serials are reported as lost, and the return below gives
    // false.
    for (const auto& [serial, count] : held) {
        const ClaimAnswer answer = ClaimNow(serial);
        if (answer.state == ClaimAnswer::State::Claimed) continue;
        Say("ledger: " + Shown(serial) + ": its claim was lost while the ledger was away" +
            (answer.state == ClaimAnswer::State::Elsewhere ? ", and " + answer.station + " holds it now"
             : answer.state == ClaimAnswer::State::Passed
                 ? ", and it passed at " + answer.station + " (" + answer.at + ") meanwhile"
                 : std::string()));
    }
    return m_db != nullptr;
}

// One call of korvel.claim, which tries the serial's advisory lock, then looks for an earlier pass
// with the same hashes, and records the claim if there is none. An SQL error that leaves the
// session whole gives Unknown without a reconnect. The server gets the Clean form of the serial,
// while m_held uses the serial as given, so Release has to be called with the same text.
ClaimAnswer Ledger::ClaimNow(const std::string& serial)
{
    ClaimAnswer answer;
    Rows rows;
    std::string why;
    if (!m_db || !m_db->Exec("SELECT state, station, at FROM korvel.claim($1, $2, $3, $4)",
                             {Clean(serial), m_settings.station, m_settings.imageSha256,
                              m_settings.moduleSha256.empty() ? Value() : Value(m_settings.moduleSha256)},
                             &rows, why)) {
        if (m_db && m_db->Broken()) Lost(why);
        answer.why = why;
        return answer;
    }
    if (rows.rows.empty()) {
        answer.why = "the ledger gave no answer to the claim";
        return answer;
    }
    const std::string state = rows.rows[0][0].value_or("");
    // The station is null when another session has the lock but its row in korvel.claims cannot be
    // seen yet.
    answer.station = rows.rows[0][1].value_or("another station");
    answer.at = rows.rows[0][2].value_or("");
    if (state == "claimed") {
        answer.state = ClaimAnswer::State::Claimed;
        // The same session can take an advisory lock again, and the server counts each time.
        // korvel.release unlocks until nothing is left, so one release ends them all.
        ++m_held[serial];
    } else if (state == "passed") {
        answer.state = ClaimAnswer::State::Passed;
    } else if (state == "elsewhere") {
        answer.state = ClaimAnswer::State::Elsewhere;
    } else {
        answer.why = "the ledger answered the claim with \"" + state + "\"";
    }
    return answer;
}

// Takes up to kReadChunk bytes a call and turns finished lines into pending rows. With m_offset
// 100 and the bytes "ab", newline, "cd", the line "ab" ends at 103, "cd" waits in m_partial and
// m_offset becomes 105. When "e" and a newline follow, the line is "cde" and ends at 107.
void Ledger::ReadJournal()
{
    std::ifstream in(std::filesystem::path(plat::FromUtf8(m_settings.journal)), std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
    if (size < m_offset) {
        // Another file in its place: read it whole; what is in already stays once.
        m_offset = 0;
        m_uploaded = 0;
        m_partial.clear();
        // Counting starts over so that equal lines without an id get the same ids as on the first
        // reading, which is what lets the ledger skip them.
        m_sameLines.clear();
        m_pending.clear();
    }
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string chunk(std::min<std::uint64_t>(kReadChunk, size - m_offset), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A read may give less than asked; m_offset must move by the bytes that came, or the rest
    // would be skipped.
    chunk.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    std::uint64_t at = m_offset;
    m_offset += chunk.size();
    for (std::size_t from = 0; from < chunk.size();) {
        const std::size_t end = chunk.find('\n', from);
        if (end == std::string::npos) {
            m_partial.append(chunk, from, std::string::npos);
            if (m_partial.size() > kLongestLine) m_partial.clear();  // no record is that long
            break;
        }
        m_partial.append(chunk, from, end - from);
        at += end - from + 1;
        from = end + 1;
        std::optional<UploadRow> row = RowOf(m_partial, m_settings.station, m_sameLines);
        m_partial.clear();
        if (row) m_pending.push_back(Pending{row->id, row->json, at});
    }
    // The thread reads on while the journal has more.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_offset < size) m_grew = true;
    m_state.waiting = m_pending.size();
    m_read = m_offset;
}

// Sends the oldest rows in one statement, which goes in whole or not at all. m_uploaded moves only
// past rows that are settled, meaning taken, already there, or refused for their own data. True
// also comes back when there was nothing to send.
bool Ledger::Upload()
{
    if (m_pending.empty() || !m_db) return true;
    const std::size_t count = std::min(kBatch, m_pending.size());
    std::string rows = "[";
    for (std::size_t i = 0; i < count; ++i) rows += (i ? "," : "") + m_pending[i].row;
    rows += "]";
    Rows doubles;
    std::string why;
    const bool ok = m_db->Exec(UploadSql(m_settings.uniqueSerials), {m_settings.station, rows}, &doubles, why);
    if (!ok && (m_db->Broken())) {
        Lost(why);
        return false;
    }
    if (!ok) {
        // A data error is a row's own: each goes on its own, so that one the
        // ledger refuses stays in the journal and the rest go in. Any other
        // (rights, a missing table) is the ledger's: all wait and are tried again.
        const std::string state = m_db->SqlState();
        // Classes of SQLSTATE are its first two characters: 22 is a data exception, 23 a broken
        // constraint. rfind with position 0 tests for that beginning.
        if (state.rfind("22", 0) != 0 && state.rfind("23", 0) != 0) {
            Refused(why);
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            Rows one;
            std::string whyOne;
            if (m_db->Exec(UploadSql(m_settings.uniqueSerials), {m_settings.station, "[" + m_pending[i].row + "]"},
                           &one, whyOne)) {
                doubles.rows.insert(doubles.rows.end(), one.rows.begin(), one.rows.end());
                continue;
            }
            const std::string stateOne = m_db->SqlState();
            if (m_db->Broken() || (stateOne.rfind("22", 0) != 0 && stateOne.rfind("23", 0) != 0)) {
                if (m_db->Broken()) {
                    Lost(whyOne);
                } else {
                    Refused(whyOne);
                }
                // Rows before `i` are settled and leave the queue; row `i` and those after it
                // stay. A failure at i = 3 moves m_uploaded to the end of the third row, erases
                // three rows, and the next upload begins with the fourth.
                m_uploaded = i > 0 ? m_pending[i - 1].end : m_uploaded;
                m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(i));
                return false;
            }
            Say("ledger: the record " + m_pending[i].id + " of " + m_settings.journal + " is refused by the ledger (" +
                whyOne + "); it stays in the journal only");
        }
    }
    // Rows come back only from the statement that looks for doubles: the serial, then station and
    // time of the new pass, then station and time of the earlier one.
    for (const std::vector<Value>& d : doubles.rows) {
        Say("ledger: DOUBLE WRITE " + Shown(d[0].value_or("")) + ": passed at " + d[1].value_or("?") + " (" +
            d[2].value_or("?") + ") and before at " + d[3].value_or("?") + " (" + d[4].value_or("?") +
            "), with the same files");
    }
    m_uploaded = m_pending[count - 1].end;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

// The mutex is held at the top and bottom of each pass and let go of in between, so callers do not
// wait behind the network. The order inside matters: the session first, then the journal, then the
// request, since a release needs the journal's newest rows in m_pending before it can upload them.
void Ledger::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<std::uint64_t> stopBy;
    for (;;) {
        if (m_stopping && !stopBy) stopBy = static_cast<std::uint64_t>(NowMs()) + 3000;
        std::shared_ptr<Request> request;
        if (!m_requests.empty()) {
            request = m_requests.front();
            m_requests.pop_front();
        }
        // Cleared before the reading, not after: growth reported during the pass sets it again and
        // brings another pass.
        const bool grew = std::exchange(m_grew, false);
        std::optional<nlohmann::json> view;
        const std::int64_t now = NowMs();
        if (m_view && now - m_lastPublish >= kPublishMs) {
            view = std::move(m_view);
            m_view.reset();
        }
        const bool heartbeat = !view && now - m_lastPublish >= kHeartbeatMs;
        lock.unlock();

        const bool reached = Reach();
        // Reads even when the server is away, so that the count of waiting records shown to the
        // station stays true.
        if (grew) ReadJournal();
        if (request && request->kind == Request::Kind::Claim) {
            request->answer = reached ? ClaimNow(request->serial) : ClaimAnswer{};
            if (!reached) request->answer.why = "the ledger is unreachable";
        } else if (request) {
            // Its board's record goes in before its claim is let go of.
            while (reached && m_db && !m_pending.empty() && m_uploaded < request->upTo) {
                if (!Upload()) break;
            }
            // Done with the board either way: a claim the session lost with the server is not taken again.
            if (m_held.erase(request->serial) > 0 && m_db) {
                std::string why;
                if (!m_db->Exec("SELECT korvel.release($1, $2)", {Clean(request->serial), m_settings.station}, nullptr,
                                why) &&
                    m_db->Broken()) {
                    Lost(why);
                }
            }
        }
        if (m_db && !m_pending.empty() && NowMs() >= m_nextUpload) Upload();
        if (m_db && (view || heartbeat)) {
            std::string why;
            // Bytes that are not UTF-8 are replaced; by default dump throws on them, and an
            // exception leaving this thread would end the program.
            const std::string text = view ? view->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "";
            const bool ok =
                view ? m_db->Exec(PublishSql(), {m_settings.station, m_settings.host, m_settings.job, m_started, text},
                                  nullptr, why)
                     : m_db->Exec("UPDATE korvel.stations SET seen = now() WHERE station = $1", {m_settings.station},
                                  nullptr, why);
            if (!ok && m_db->Broken()) Lost(why);
            // Moves after a failed statement too, so a view or heartbeat the server rejects is not
            // followed by another at once.
            m_lastPublish = NowMs();
        }

        lock.lock();
        if (request) {
            request->done = true;
            // A claim whose station stopped waiting is let go of at once: no board is written under it.
            if (request->abandoned && request->answer.state == ClaimAnswer::State::Claimed) {
                // At the front, ahead of a newer claim of the same serial that may be queued:
                // korvel.release drops all of the session's locks on the serial, so coming later
                // it would undo that claim as well.
                auto release = std::make_shared<Request>();
                release->kind = Request::Kind::Release;
                release->serial = request->serial;
                m_requests.push_front(release);
            }
        }
        m_state.waiting = m_pending.size();
        m_done.notify_all();
        // Rows held back by m_nextUpload do not count as work, or the loop would spin until that
        // time comes.
        const bool more = !m_requests.empty() || m_grew || (m_db && !m_pending.empty() && NowMs() >= m_nextUpload);
        if (m_stopping && (!more || !m_db || static_cast<std::uint64_t>(NowMs()) >= *stopBy)) break;
        // Waits without a condition, because an extra pass does no harm, and the time limit is
        // needed: new views, heartbeats and retries come due without a wake. The mutex is held
        // since `more` was worked out, so a request cannot slip in unseen before the wait.
        if (!more) m_wake.wait_for(lock, std::chrono::milliseconds(kPublishMs));
    }
    lock.unlock();
    // The last view may still be held back by kPublishMs; it goes out now regardless, as no later
    // pass will send it.
    if (m_db && m_view) {
        std::string why;
        const std::string text = m_view->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        m_db->Exec(PublishSql(), {m_settings.station, m_settings.host, m_settings.job, m_started, text}, nullptr, why);
    }
    m_db.reset();  // and with the session, every claim it held
}

}  // namespace ledger
