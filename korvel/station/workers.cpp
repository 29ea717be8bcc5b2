#include "station/workers.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "station/worker_protocol.h"
#include "upgrade/outcome.h"

namespace station {

using korvel::kExitCantCreate;
using korvel::kExitInterrupted;
using korvel::kExitIo;
using korvel::kExitOk;
using korvel::kExitTempFail;
using korvel::kExitUnavailable;

namespace fs = std::filesystem;

namespace {

// The station's timers (a board's return, a stop) are looked at this often
// when nothing else happens.
constexpr int kTimerPeriodMs = 100;
// Wake-ups at most this often, so that lines gather (half a ms a worker, up to this).
constexpr std::uint64_t kGatherMs = 10;
// What the station shows is made afresh at most this often.
constexpr std::uint64_t kViewPeriodMs = 100;

}  // namespace

Station::Station(StationWorld& world, StationObserver& observer, RecordLog& records, HandsSettings settings)
    : m_world(world), m_observer(observer), m_records(records), m_settings(std::move(settings))
{
}

void Station::Kill(int board)
{
    if (auto it = m_jobs.find(board); it != m_jobs.end()) it->second.worker->Kill();
}

void Station::AskToStop(int board)
{
    if (auto it = m_jobs.find(board); it != m_jobs.end()) it->second.worker->AskToStop();
}

void Station::Note(const std::string& line)
{
    if (!m_settings.quiet) m_observer.Notes(line);
}

void Station::Print(const std::string& line, bool always)
{
    if (m_settings.quiet && !always) return;
    m_observer.Says(line);
}

bool Station::PortHeld(const std::string& port)
{
    // A claim that cannot be asked for is taken as held: no second job on a board that may be in one.
    plat::Claim::Result result = plat::Claim::Result::Failed;
    std::string why;
    m_world.Claim(worker::PortClaimName(port), result, why);
    return result != plat::Claim::Result::Taken;
}

StationActions::PortClaim Station::ClaimPort(const std::string& port, std::string& why)
{
    if (m_claims.count(port)) return PortClaim::Taken;
    plat::Claim::Result result = plat::Claim::Result::Failed;
    auto claim = m_world.Claim(worker::StationPortClaimName(port), result, why);
    if (result == plat::Claim::Result::Held) return PortClaim::Elsewhere;
    if (!claim) return PortClaim::Failed;
    m_claims[port] = std::move(claim);
    return PortClaim::Taken;
}

void Station::Rests(const LeftBoard& board)
{
    if (m_settings.notes == nullptr || m_settings.notes->Put(board) || m_notesFailed) return;
    m_notesFailed = true;
    Say("station: cannot keep in " + m_settings.notes->folder() +
        " the boards it leaves in place: a later station may write them again");
}

void Station::Cleared(const std::string& port)
{
    if (m_settings.notes) m_settings.notes->Clear(port);
}

StationActions::SerialClaim Station::ClaimSerial(const std::string& serial)
{
    SerialClaim claim;
    if (m_settings.ledger == nullptr) return claim;
    const ledger::ClaimAnswer answer = m_settings.ledger->Claim(serial);
    claim.station = answer.station;
    claim.at = answer.at;
    claim.why = answer.why;
    switch (answer.state) {
    case ledger::ClaimAnswer::State::Claimed: claim.state = SerialClaim::State::Claimed; break;
    case ledger::ClaimAnswer::State::Passed: claim.state = SerialClaim::State::Passed; break;
    case ledger::ClaimAnswer::State::Elsewhere: claim.state = SerialClaim::State::Elsewhere; break;
    case ledger::ClaimAnswer::State::Unknown:
        claim.state = m_settings.offlineWrite ? SerialClaim::State::Unchecked : SerialClaim::State::Unknown;
        break;
    }
    return claim;
}

void Station::ReleaseSerial(const std::string& serial)
{
    if (m_settings.ledger) m_settings.ledger->Release(serial);
}

void Station::HearLedger(StationView& view)
{
    ledger::Ledger* ledger = m_settings.ledger;
    if (ledger == nullptr) return;
    for (const std::string& line : ledger->TakeLines()) Print("station: " + line, true);
    const ledger::LedgerState state = ledger->State();
    view.ledger.used = true;
    view.ledger.connected = state.connected;
    view.ledger.refused = state.connected && !state.why.empty();
    view.ledger.since = state.since;
    view.ledger.why = state.why;
    view.ledger.waiting = state.waiting;
}

void Station::LetGo(const StationCore& core)
{
    const std::set<std::string> claimed = core.Claimed();
    for (auto it = m_claims.begin(); it != m_claims.end();) {
        it = claimed.count(it->first) ? std::next(it) : m_claims.erase(it);
    }
}

void Station::Keep(const nlohmann::json& record)
{
    nlohmann::json traced = record;
    traced.update(m_settings.batchFields);
    std::string why;
    if (!m_records.Append(traced, why)) {
        ++m_recordFailures;
        m_observer.Complains("station: the record could not be written to " + m_records.path() + ": " + why);
    }
    if (m_settings.ledger) m_settings.ledger->JournalGrew();
}

bool Station::Launch(int board, const Attached& device, int attempt, bool serialsChange, const std::string& ambiguity)
{
    worker::Job work;
    work.port = device.port;
    work.package = m_settings.package;
    work.attempt = attempt;
    // The workers append their records to the log themselves, so a record
    // survives the station; on standard output only the station writes.
    if (m_records.enabled() && m_records.path() != "-") work.records = m_records.path();
    work.serial = device.serial;
    work.serialsChange = serialsChange;
    work.ambiguity = ambiguity;
    work.hex = m_settings.hex;
    work.trace = m_settings.trace;
    work.batch = m_settings.batch;
    std::unique_ptr<WorkerProcess> worker = m_world.Start(work, m_settings.trace, ErrorsFile(board).string());
    if (!worker) return false;
    m_jobs[board].worker = std::move(worker);
    return true;
}

fs::path Station::ErrorsFile(int board) const { return m_settings.work / ("worker-" + std::to_string(board) + ".err"); }

// What the workers said, and which of them ended.
bool Station::Reap(StationCore& core, bool all)
{
    bool anyEnded = false;
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        const int board = it->first;
        Job& job = it->second;
        WorkerProcess& worker = *job.worker;
        // A worker that still holds its pipe and wrote nothing has neither news nor an end.
        if (!all && !m_allReady && worker.Output() >= 0 && !m_ready.count(worker.Output())) {
            ++it;
            continue;
        }
        // Its end is asked before its output is read, so that all it wrote is
        // read; where the wait tells, only once its output has ended.
        int exitCode = 0;
        bool ended = m_allReady && worker.Ended(&exitCode);
        job.output += worker.ReadOutput();
        if (!m_allReady && worker.Output() < 0) ended = worker.Ended(&exitCode);
        for (std::size_t end; (end = job.output.find('\n')) != std::string::npos; job.output.erase(0, end + 1)) {
            const worker::Line line = worker::Parse(job.output.substr(0, end));
            switch (line.kind) {
            case worker::Line::Kind::Progress: core.Progress(board, line.bytes); break;
            case worker::Line::Kind::Restart: core.RestartSent(board, line.at); break;
            case worker::Line::Kind::NoRestart: core.RestartNotSent(board); break;
            case worker::Line::Kind::Record: job.record = line.record; break;
            case worker::Line::Kind::Other: break;
            }
        }
        if (!ended) {
            ++it;
            continue;
        }
        // On standard output the records are the station's to write; in a file the worker wrote its own.
        if (job.record && m_records.enabled() && m_records.path() == "-") Keep(*job.record);
        const std::optional<nlohmann::json> record = job.record;
        it = m_jobs.erase(it);
        const std::string lastWords = record ? std::string() : LastWords(board);
        std::error_code ignored;
        fs::remove(ErrorsFile(board), ignored);
        core.Ended(board, m_world.Now(), exitCode, record, lastWords);
        if (m_settings.ledger) m_settings.ledger->JournalGrew();
        anyEnded = true;
    }
    return anyEnded;
}

// The last line a worker wrote to its standard error: what a dying worker said.
std::string Station::LastWords(int board) const
{
    std::ifstream in(ErrorsFile(board), std::ios::binary);
    if (!in) return {};
    constexpr std::streamoff kTail = 4096;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > kTail ? size - kTail : 0);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    const std::size_t start = tail.find_last_of('\n');
    std::string line = start == std::string::npos ? tail : tail.substr(start + 1);
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
}

// Until something happens: a worker's line or end, news of the bus, or the
// next look at the timers. A worker whose output closed but that has not
// ended yet is looked at again soon.
void Station::Await(const BusLooks& bus)
{
    // Lines that come while the station is awake wait a moment for more, the
    // longer the more workers write them: many workers cost one wake-up, not
    // one each, so a look through every job costs the same a board however
    // many boards there are, and a few are heard at once.
    const std::uint64_t gather = std::min<std::uint64_t>(kGatherMs, m_jobs.size() / 2);
    if (const std::uint64_t now = m_world.Now(); now < m_lastWake + gather) {
        std::set<std::intptr_t> none;
        bool all = false;
        m_world.Await({}, static_cast<int>(m_lastWake + gather - now), none, all);
    }
    std::vector<std::intptr_t> waits;
    if (bus.WakeHandle() >= 0) waits.push_back(bus.WakeHandle());
    bool closing = false;
    for (const auto& [board, job] : m_jobs) {
        if (job.worker->Output() >= 0) {
            waits.push_back(job.worker->Output());
        } else {
            closing = true;
        }
    }
    m_world.Await(waits, closing ? 10 : kTimerPeriodMs, m_ready, m_allReady);
    m_lastWake = m_world.Now();
}

int Station::Run(BusLooks& bus, StationCore& core)
{
    std::vector<BusLook> looks;
    bool looked = false;
    bool first = true;
    std::uint64_t nextTimers = 0;
    std::uint64_t nextView = 0;
    for (;;) {
        core.Interrupts(std::max(m_world.Interrupts(), m_observer.Stops()));
        int failed = 0;
        const bool news = bus.Take(looks, m_allReady || m_ready.count(bus.WakeHandle()) > 0, &failed);
        // Nothing is concluded from a look that failed; the log says it happened.
        if (failed > 0) Note("station: " + std::to_string(failed) + " look(s) at the bus failed; the last one stands");
        // Fresh looks go in after everything the workers said before they were
        // taken, so a restart is known before its board's return is seen.
        const bool ended = Reap(core, news);
        for (const BusLook& look : looks) core.Bus(look.at, look.devices);
        looked = news || looked;
        // Between looks, what waits on time, at the timers' pace rather than
        // at every worker's line (each wakes the station).
        bool timed = false;
        if (looked && !news && m_world.Now() >= nextTimers) {
            core.Timers(m_world.Now());
            nextTimers = m_world.Now() + kTimerPeriodMs;
            timed = true;
        }
        // The ports held and the end change only with the bus, a job's end,
        // the time or a press, not with a worker's progress: a line of many
        // boards does not go through all its ports at every worker's line.
        const int presses = std::max(m_world.Interrupts(), m_observer.Stops());
        if (news || ended || timed || presses != m_presses || first) {
            m_presses = presses;
            first = false;
            LetGo(core);
            if (core.Done() && m_jobs.empty()) break;
        }
        // The view at the same pace, whatever the number of boards.
        if (m_world.Now() >= nextView) {
            StationView view = core.View(m_world.Now());
            HearLedger(view);
            if (m_settings.ledger) m_settings.ledger->Publish(ViewJson(view));
            m_observer.Shows(view);
            nextView = m_world.Now() + kViewPeriodMs;
        }
        Await(bus);
    }
    StationView last = core.View(m_world.Now());
    HearLedger(last);
    if (m_settings.ledger) {
        // What the workers wrote last goes in before the station says its summary.
        m_settings.ledger->JournalGrew();
        m_settings.ledger->Flush(5000);
        nlohmann::json published = ViewJson(last);
        published["ended"] = true;
        m_settings.ledger->Publish(published);
        HearLedger(last);
    }
    m_observer.Ends(last);
    return Summary(core);
}

int Station::Summary(const StationCore& core)
{
    const StationCounts& c = core.counts();
    std::string summary = "station: " + std::to_string(c.seen) + " board" + (c.seen == 1 ? "" : "s") + " seen, " +
                          std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed, " +
                          std::to_string(c.notStarted) + " not started";
    if (c.alreadyUpgraded > 0) summary += ", " + std::to_string(c.alreadyUpgraded) + " already upgraded";
    if (c.seen > 0 && c.passed + c.alreadyUpgraded == c.seen) summary += ": all passed";
    Print(summary, true);
    const auto joined = [](const auto& items) {
        std::string text;
        for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
        return text;
    };
    if (!c.failedBoards.empty()) Print("station: failed: " + joined(c.failedBoards), true);
    if (!c.alarms.empty()) Print("station: alarm on " + joined(c.alarms) + ": check the socket or its cable", true);
    if (!c.lostRecords.empty()) {
        Print("station: records lost (not in " + m_records.path() + "): " + joined(c.lostRecords), true);
    }
    if (m_settings.ledger) {
        const ledger::LedgerState state = m_settings.ledger->State();
        if (state.waiting > 0) {
            Print("station: " + std::to_string(state.waiting) + " record(s) are not in the line's ledger yet: they " +
                      "wait in " + m_records.path() + ", and the station's next start puts them in",
                  true);
        }
    }
    if (c.notStarted > 0) {
        Print("station: left to do: " + std::to_string(c.notStarted) +
                  " board(s) not started; plug them in while a station runs",
              true);
    }
    if (c.interrupted > 0) return kExitInterrupted;
    if (c.seen == 0) return kExitUnavailable;
    if (c.failed > 0) return kExitIo;
    if (c.notStarted > 0) return kExitTempFail;
    if (m_recordFailures > 0 || c.recordsLost > 0) return kExitCantCreate;
    return kExitOk;
}

}  // namespace station
