// The whole station (its hands, its decisions, its records) on a line of our
// own making: a clock the test advances, boards that restart as the loader
// does, workers that write them as device-job does, an operator who lifts
// each board and seats the next. The operator's moves are tied to the
// boards' phases (a lift so long after the job's last reset), never to the
// computer's own speed, so a line's hour runs in a blink and the same every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "station/board_notes.h"
#include "station/record.h"
#include "station/station_core.h"
#include "station/station_view.h"
#include "station/workers.h"
#include "station/world.h"
#include "fixture.h"

using station::Attached;
using station::BusLook;
using Json = nlohmann::json;

namespace {

using Millis = std::uint64_t;

// How a batch's boards show serial numbers, as the README names them.
enum class Serials {
    Unique,          // one of its own, the same in both modes
    LoaderConstant,  // its own in the firmware, "LOADER0" in the loader
    None,
    PowerUp,  // a new one at each power-up (the line says so)
};

struct Board {
    int id = 0;
    std::string firmware;  // its serial in its firmware; "" none
    std::string loader;    // in its loader
    int writes = 0;        // jobs that wrote it through
};

// A worker as device-job is: into the loader, the blocks, back to the
// firmware, its record. It writes whichever board is on its port when its
// restart is over, as a worker that cannot tell boards apart must. The line
// keeps its state, which outlives the handle the station holds.
struct JobState {
    station::worker::Job job;
    std::intptr_t handle = 0;
    std::string out;
    std::optional<int> exit;
    bool closed = false;
    bool stopAsked = false;

    bool HasNews() const { return !out.empty() || (exit && !closed); }
    std::intptr_t Output() const { return closed ? -1 : handle; }
    void Write(const std::string& text) { out += text + "\n"; }
    void Exit(int code, const Json& record)
    {
        Write(station::worker::RecordLine(record));
        exit = code;
    }
    bool ended() const { return exit.has_value(); }
};
using Job = std::shared_ptr<JobState>;

class FakeWorker final : public station::WorkerProcess {
public:
    explicit FakeWorker(Job state) : m_state(std::move(state)) {}
    bool Ended(int* exitCode) override
    {
        if (m_state->exit) *exitCode = *m_state->exit;
        return m_state->exit.has_value();
    }
    std::string ReadOutput() override
    {
        if (m_state->exit) m_state->closed = true;
        return std::exchange(m_state->out, {});
    }
    std::intptr_t Output() const override { return m_state->Output(); }
    void AskToStop() override { m_state->stopAsked = true; }
    void Kill() override
    {
        if (!m_state->exit) m_state->exit = 137;
    }

private:
    Job m_state;
};

class Held final : public station::Held {
public:
    Held(std::set<std::string>& names, std::string name) : m_names(names), m_name(std::move(name))
    {
        m_names.insert(m_name);
    }
    ~Held() override { m_names.erase(m_name); }

private:
    std::set<std::string>& m_names;
    std::string m_name;
};

// One socket after another, each with its board (or none), on a clock of its own.
class Line final : public station::StationWorld, public station::BusLooks {
public:
    static constexpr std::intptr_t kBusHandle = 1;
    Millis restartMs = 300;  // as the emulator's loader
    Millis exitLagMs = 0;    // from a job's last reset to its worker's end

    Millis Now() override { return m_now; }
    std::unique_ptr<station::WorkerProcess> Start(const station::worker::Job& job, bool, const std::string&) override
    {
        auto state = std::make_shared<JobState>();
        state->job = job;
        state->handle = 100 + static_cast<std::intptr_t>(m_workers.size());
        m_workers.push_back(state);
        RunJob(state);
        return std::make_unique<FakeWorker>(state);
    }
    void Await(const std::vector<std::intptr_t>& handles, int timeoutMs, std::set<std::intptr_t>& ready,
               bool& all) override
    {
        all = false;
        ready.clear();
        if (!Ready(handles, ready)) {
            const Millis until = m_now + static_cast<Millis>(timeoutMs);
            while (!m_events.empty() && m_events.begin()->first <= until && !Ready(handles, ready)) {
                auto event = m_events.begin();
                m_now = std::max(m_now, event->first);
                auto what = std::move(event->second);
                m_events.erase(event);
                what();
            }
            if (ready.empty()) m_now = std::max(m_now, until);
        }
        // A station that would wait for ever gets the operator's Ctrl-C, and the test says so.
        if (m_now > kStart + kLongestDay && m_presses == 0) {
            waitedForEver = true;
            ++m_presses;
        }
        if (m_now > kStart + 2 * kLongestDay) throw std::runtime_error("the station did not end at a Ctrl-C");
    }
    std::unique_ptr<station::Held> Claim(const std::string& name, plat::Claim::Result& result, std::string&) override
    {
        // As strict as the computer's: a name held, by anyone, is held.
        if (m_claims.count(name) || otherClaims.count(name)) {
            result = plat::Claim::Result::Held;
            return nullptr;
        }
        result = plat::Claim::Result::Taken;
        return std::make_unique<Held>(m_claims, name);
    }
    int Interrupts() override { return m_presses; }

    bool Take(std::vector<BusLook>& looks, bool, int* failed) override
    {
        if (failed) *failed = 0;
        looks.clear();
        looks.swap(m_looks);
        return !looks.empty();
    }
    std::intptr_t WakeHandle() const override { return kBusHandle; }

    // `at`: a board seated on `port`, in its firmware.
    void Seat(Millis at, const std::string& port, Board board)
    {
        At(at, [this, port, board] {
            m_boards.push_back(board);
            m_seated[port] = static_cast<int>(m_boards.size()) - 1;
            Appear(port, false);
        });
    }
    // The operator's hand: `liftMs` after each job's last reset the board on
    // the port is lifted, and `gapMs` later the next from the tray is seated.
    void Tray(const std::string& port, std::vector<Board> boards, Millis liftMs, Millis gapMs = 2000)
    {
        m_trays[port] = {std::move(boards), liftMs, gapMs};
    }
    void Press(Millis at)
    {
        At(at, [this] { ++m_presses; });
    }
    // The operator's hand between two stations: every board lifted, and
    // seated again (a new appearance of the same board) `reseat` ms later.
    void LiftAll(std::optional<Millis> reseat)
    {
        for (auto it = m_seated.begin(); it != m_seated.end();) {
            const std::string port = it->first;
            const int board = it->second;
            it = m_seated.erase(it);
            if (m_bus.count(port)) Leave(port);
            if (reseat) {
                At(m_now + *reseat, [this, port, board] {
                    m_seated[port] = board;  // the same board, not another
                    Appear(port, false);
                });
            }
        }
    }
    Millis Later(Millis ms) { return m_now += ms; }
    // A station starts: its Ctrl-C is its own, and its first look is of the bus as it is.
    void StationStarts()
    {
        m_presses = 0;
        m_looks.clear();
        Look();
    }
    const std::vector<Board>& boards() const { return m_boards; }
    std::set<std::string> otherClaims;
    Serials serials = Serials::Unique;
    bool waitedForEver = false;

private:
    static constexpr Millis kStart = 5'000'000;
    static constexpr Millis kLongestDay = 3600 * 1000;
    struct Queue {
        std::vector<Board> boards;
        Millis liftMs = 0;
        Millis gapMs = 0;
    };

    void At(Millis at, std::function<void()> what) { m_events.emplace(at, std::move(what)); }
    bool Ready(const std::vector<std::intptr_t>& handles, std::set<std::intptr_t>& ready) const
    {
        for (const Job& worker : m_workers) {
            if (worker->HasNews() && std::count(handles.begin(), handles.end(), worker->Output())) {
                ready.insert(worker->Output());
            }
        }
        if (!m_looks.empty()) ready.insert(kBusHandle);
        return !ready.empty();
    }
    std::string SerialOf(const Board& board, bool loader)
    {
        switch (serials) {
        case Serials::Unique: return board.firmware;
        case Serials::LoaderConstant: return loader ? "LOADER0" : board.firmware;
        case Serials::None: return "";
        case Serials::PowerUp: return "P" + std::to_string(++m_powerUps);
        }
        return "";
    }
    void Appear(const std::string& port, bool loader)
    {
        Board& board = m_boards[m_seated.at(port)];
        ++m_address;
        m_bus[port] = Attached{port,  std::to_string(m_address),         SerialOf(board, loader), false, false,
                               m_now, "born" + std::to_string(m_address)};
        Look();
    }
    void Leave(const std::string& port)
    {
        m_bus.erase(port);
        Look();
    }
    void Look()
    {
        BusLook look{m_now, {}};
        for (const auto& [port, device] : m_bus) look.devices.push_back(device);
        m_looks.push_back(std::move(look));
    }
    // A restart: gone now, back `restartMs` later in the other mode, unless lifted meanwhile.
    void Restart(const std::string& port, bool intoLoader)
    {
        const int seated = m_seated.count(port) ? m_seated[port] : -1;
        Leave(port);
        At(m_now + restartMs, [this, port, intoLoader, seated] {
            if (m_seated.count(port) && m_seated[port] == seated) Appear(port, intoLoader);
        });
    }
    void RunJob(const Job& worker)
    {
        const std::string port = worker->job.port;
        const auto startedIn = m_seated.count(port) ? std::optional<int>(m_seated[port]) : std::nullopt;
        // In its firmware: first the reset into the loader.
        At(m_now + 100, [this, worker, port] {
            if (worker->ended()) return;
            worker->Write(station::worker::RestartLine(m_now));
            Restart(port, true);
        });
        At(m_now + 100 + restartMs + 200, [this, worker, port, startedIn] {
            if (worker->ended()) return;
            if (!m_bus.count(port)) {
                worker->Exit(69, Record(worker, "no-device", startedIn, false));
                return;
            }
            WriteBlocks(worker, port, startedIn, 0);
        });
    }
    void WriteBlocks(const Job& worker, const std::string& port, std::optional<int> startedIn, int block)
    {
        constexpr int kBlocks = 8;
        if (worker->ended()) return;
        if (worker->stopAsked) {
            worker->Exit(130, Record(worker, "interrupted", startedIn, false));
            return;
        }
        if (block < kBlocks) {
            worker->Write(station::worker::ProgressLine(static_cast<std::uint32_t>(256 * (block + 1))));
            At(m_now + 50, [this, worker, port, startedIn, block] { WriteBlocks(worker, port, startedIn, block + 1); });
            return;
        }
        ++m_boards[m_seated.at(port)].writes;
        worker->Write(station::worker::RestartLine(m_now));
        Restart(port, false);
        // A busy computer may hear the worker's end after its board is back.
        const Json record = Record(worker, "success", startedIn, true);
        At(m_now + exitLagMs, [worker, record] { worker->Exit(0, record); });
        // The operator lifts it once the reset went out, and seats the next.
        if (auto tray = m_trays.find(port); tray != m_trays.end()) {
            At(m_now + tray->second.liftMs, [this, port] {
                m_seated.erase(port);
                if (m_bus.count(port)) Leave(port);
                Queue& tray = m_trays[port];
                if (tray.boards.empty()) return;
                Board next = tray.boards.front();
                tray.boards.erase(tray.boards.begin());
                Seat(m_now + tray.gapMs, port, next);
            });
        }
    }
    Json Record(const Job& worker, const std::string& outcome, std::optional<int> startedIn, bool passed)
    {
        Json record = {{"time", station::UtcNow()},
                       {"port", worker->job.port},
                       {"serial", station::SerialField(worker->job.serial)},
                       {"outcome", {{"name", outcome}, {"text", outcome}}},
                       {"seconds", 1.0},
                       {"bytesAcknowledged", passed ? 2048 : 0}};
        if (startedIn) record["firmwareSerial"] = station::SerialField(worker->job.serial);
        if (!worker->job.ambiguity.empty()) record["ambiguity"] = worker->job.ambiguity;
        records.push_back(record);
        return record;
    }

public:
    std::vector<Json> records;

private:
    Millis m_now = kStart;
    std::multimap<Millis, std::function<void()>> m_events;
    std::vector<Job> m_workers;
    std::vector<BusLook> m_looks;
    std::map<std::string, Attached> m_bus;
    std::map<std::string, int> m_seated;  // port: index in m_boards
    std::map<std::string, Queue> m_trays;
    std::vector<Board> m_boards;
    std::set<std::string> m_claims;
    int m_presses = 0;
    int m_address = 0;
    int m_powerUps = 0;
};

class Lines final : public station::StationObserver {
public:
    void Says(const std::string& line) override { said.push_back(line); }
    void Notes(const std::string& line) override { said.push_back(line); }
    void Complains(const std::string& line) override { said.push_back(line); }
    void Shows(const station::StationView& view) override { last = view; }
    void Ends(const station::StationView& view) override { last = view; }
    int Stops() override { return 0; }
    bool Said(const std::string& text) const
    {
        return std::any_of(said.begin(), said.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }
    std::string All() const
    {
        std::string all;
        for (const auto& line : said) all += line + "\n";
        return all;
    }
    std::vector<std::string> said;
    station::StationView last;
};

struct Outcome {
    int code = -1;
    Lines lines;
};

// The station as korvel-cli runs it, on `line`, keeping the boards it
// leaves in place in `notes` (and taking over those an earlier one left).
Outcome RunOn(Line& line, station::StationRules rules, const station::BoardNotes* notes = nullptr)
{
    Outcome run;
    fixture::TempDir work;
    station::RecordLog log;  // the workers keep their own records here: none of the station's
    station::HandsSettings hands;
    hands.work = work.path();
    hands.package = "package.fw";
    hands.notes = notes;
    line.StationStarts();
    station::Station station(line, run.lines, log, hands);
    station::StationCore core(std::move(rules), station);
    if (notes) {
        for (const station::LeftBoard& board : notes->All()) core.Inherit(board);
    }
    run.code = station.Run(line, core);
    return run;
}

std::vector<Board> Batch(int from, int count)
{
    std::vector<Board> boards;
    for (int k = from; k < from + count; ++k) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%04d", k % 10000);
        boards.push_back({k, serial, "L" + std::string(serial), 0});
    }
    return boards;
}

struct Kind {
    const char* name;
    Serials serials;
    bool unique;  // --unique-serials
    bool change;  // --serials-change
};
const Kind kKinds[] = {
    {"unique", Serials::Unique, true, false},
    {"unique-untold", Serials::Unique, false, false},
    {"loader-constant", Serials::LoaderConstant, false, false},
    {"none", Serials::None, false, false},
    {"power-up-told", Serials::PowerUp, false, true},
};

// The commonest line: one socket, boards lifted promptly or not, the next
// seated two seconds later; every board written exactly once, whatever
// its serial numbers, and whether the station hears a job's end before its
// board is back or after.
TEST(StationWorld, OneSocketEveryBoardWrittenOnce)
{
    for (const Kind& kind : kKinds) {
        for (const auto& [lift, lag] :
             {std::pair<Millis, Millis>{200, 0}, {1000, 0}, {5000, 0}, {1000, 700}, {5000, 700}}) {
            SCOPED_TRACE(std::string(kind.name) + ", lifted " + std::to_string(lift) + " ms after its last reset" +
                         ", its worker's end heard " + std::to_string(lag) + " ms after it");
            Line line;
            line.serials = kind.serials;
            line.exitLagMs = lag;
            std::vector<Board> boards = Batch(1, 4);
            line.Seat(5'000'100, "1-1", boards.front());
            line.Tray("1-1", {boards.begin() + 1, boards.end()}, lift);
            station::StationRules rules;
            rules.maxDevices = 4;
            rules.uniqueSerials = kind.unique;
            rules.serialsChange = kind.change;
            const Outcome run = RunOn(line, rules);
            EXPECT_FALSE(line.waitedForEver) << run.lines.All();
            EXPECT_EQ(run.code, 0) << run.lines.All();
            EXPECT_TRUE(run.lines.Said("4 boards seen, 4 passed, 0 failed, 0 not started: all passed"))
                << run.lines.All();
            ASSERT_EQ(line.boards().size(), 4u);
            for (const Board& board : line.boards()) EXPECT_EQ(board.writes, 1) << "board " << board.id;
            EXPECT_EQ(line.records.size(), 4u) << run.lines.All();
        }
    }
}

// A board swapped in during a passed job's last restart, heard before the
// station heard that job's end: its serial tells it from the board that
// restarted, so it is written.
TEST(StationWorld, ANewcomerInTheLastRestartHeardBeforeTheJobsEndIsWritten)
{
    for (const Kind& kind : {kKinds[0], kKinds[1]}) {
        SCOPED_TRACE(kind.name);
        Line line;
        line.serials = kind.serials;
        line.exitLagMs = 700;
        std::vector<Board> boards = Batch(1, 2);
        line.Seat(5'000'100, "1-1", boards.front());
        line.Tray("1-1", {boards.begin() + 1, boards.end()}, 100, 150);
        station::StationRules rules;
        rules.maxDevices = 2;
        rules.uniqueSerials = kind.unique;
        const Outcome run = RunOn(line, rules);
        EXPECT_FALSE(line.waitedForEver) << run.lines.All();
        for (const Board& board : line.boards()) EXPECT_EQ(board.writes, 1) << "board " << board.id;
    }
}

// Four sockets at once, boards coming and going all the while: each board
// once, each record true, and a second Ctrl-C stops the jobs between blocks.
TEST(StationWorld, FourSocketsThenTwoCtrlC)
{
    Line line;
    line.serials = Serials::None;
    int next = 1;
    for (const char* port : {"1-1", "1-2", "1-3", "1-4"}) {
        std::vector<Board> boards = Batch(next, 5);
        next += 5;
        line.Seat(5'000'100 + 37 * static_cast<Millis>(next), port, boards.front());
        line.Tray(port, {boards.begin() + 1, boards.end()}, 700);
    }
    station::StationRules rules;
    rules.maxDevices = 20;
    Outcome run = RunOn(line, rules);
    EXPECT_EQ(run.code, 0) << run.lines.All();
    EXPECT_TRUE(run.lines.Said("20 boards seen, 20 passed, 0 failed, 0 not started: all passed")) << run.lines.All();
    for (const Board& board : line.boards()) EXPECT_EQ(board.writes, 1) << "board " << board.id;

    Line stopped;
    stopped.serials = Serials::Unique;
    stopped.Seat(5'000'100, "1-1", Batch(1, 1).front());
    stopped.Press(5'000'500);  // in the job's restart into its loader
    stopped.Press(5'000'800);  // while it writes its blocks
    const Outcome interrupted = RunOn(stopped, {});
    EXPECT_EQ(interrupted.code, 130) << interrupted.lines.All();
    ASSERT_EQ(stopped.records.size(), 1u);
    EXPECT_EQ(stopped.records[0]["outcome"]["name"], "interrupted");
    EXPECT_EQ(stopped.boards()[0].writes, 0);
}

// A station that takes over from one that ended with its boards in place
// writes none of them again, whether their returns were seen or not; a
// board lifted and seated again between the two is written again.
TEST(StationWorld, ALaterStationLeavesTheBoardsInPlaceAlone)
{
    for (const Kind& kind : kKinds) {
        for (const bool returnsSeen : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (returnsSeen ? ", returns seen" : ", ended before the returns"));
            fixture::TempDir folder;
            const station::BoardNotes notes(folder.path().string());
            Line line;
            line.serials = kind.serials;
            const std::vector<Board> boards = Batch(1, 2);
            line.Seat(5'000'100, "1-1", boards[0]);
            line.Seat(5'000'150, "1-2", boards[1]);
            station::StationRules rules;
            rules.uniqueSerials = kind.unique;
            rules.serialsChange = kind.change;
            rules.served = {"1-1", "1-2"};
            rules.maxDevices = returnsSeen ? 0 : 2;
            if (returnsSeen) line.Press(5'005'000);
            const Outcome first = RunOn(line, rules, &notes);
            EXPECT_TRUE(first.lines.Said("2 passed")) << first.lines.All();

            line.Later(returnsSeen ? 60'000 : 50);
            rules.served.clear();
            rules.maxDevices = 2;
            const Outcome second = RunOn(line, rules, &notes);
            EXPECT_TRUE(second.lines.Said("2 boards seen, 0 passed, 0 failed, 0 not started, 2 already upgraded"))
                << second.lines.All();
            for (const Board& board : line.boards()) EXPECT_EQ(board.writes, 1) << "board " << board.id;

            // Lifted and seated again: a new appearance, which nothing proves written.
            line.LiftAll(3000);
            const Outcome third = RunOn(line, rules, &notes);
            EXPECT_TRUE(third.lines.Said("2 boards seen, 2 passed")) << third.lines.All();
            for (const Board& board : line.boards()) EXPECT_EQ(board.writes, 2) << "board " << board.id;
        }
    }
}

}  // namespace
