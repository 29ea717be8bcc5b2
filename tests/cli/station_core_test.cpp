// The station's decisions as a table of event sequences on a virtual clock:
// boards arriving, leaving, restarting, swapped; jobs ending; Ctrl-C.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "station/station_core.h"

using station::Attached;
using station::StationCore;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

class Recorder final : public station::StationActions {
public:
    bool Launch(int board, const Attached& device, int attempt, bool serialsChange,
                const std::string& ambiguity) override
    {
        launches.push_back(std::to_string(board) + " " + device.port + " " +
                           (device.serial.empty() ? "-" : device.serial) +
                           (attempt > 1 ? " attempt " + std::to_string(attempt) : "") +
                           (serialsChange ? " unjudged" : "") + (ambiguity.empty() ? "" : " ambiguous"));
        return launchWorks;
    }
    void Kill(int board) override { kills.push_back(board); }
    void AskToStop(int board) override { stops.push_back(board); }
    void Say(const std::string& line) override { lines.push_back(line); }
    void Note(const std::string& line) override { lines.push_back(kNote + line); }
    bool PortHeld(const std::string& port) override { return held.count(port) > 0; }
    PortClaim ClaimPort(const std::string& port, std::string& why) override
    {
        if (unclaimable.count(port)) {
            why = "Permission denied";
            return PortClaim::Failed;
        }
        return otherStation.count(port) ? PortClaim::Elsewhere : PortClaim::Taken;
    }
    void Rests(const station::LeftBoard& board) override
    {
        resting[board.port] = board.device ? "at " + board.device->address : "returning";
    }
    void Cleared(const std::string& port) override { resting.erase(port); }
    void Keep(const Json& record) override
    {
        records.push_back(record["port"].get<std::string>() + " " + record["outcome"]["name"].get<std::string>());
    }
    // The line's ledger: each serial's answers in turn (the last one stands); none: no ledger.
    SerialClaim ClaimSerial(const std::string& serial) override
    {
        claims.push_back(serial);
        auto it = ledger.find(serial);
        if (it == ledger.end() || it->second.empty()) return {};
        const SerialClaim answer = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return answer;
    }
    void ReleaseSerial(const std::string& serial) override { released.push_back(serial); }
    bool Said(const std::string& text) const
    {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    static constexpr char kNote[] = "(log only) ";
    bool launchWorks = true;
    std::set<std::string> held;                  // ports a job of an earlier station holds
    std::set<std::string> otherStation;          // ports another station serves
    std::set<std::string> unclaimable;           // ports whose claim cannot be asked for
    std::map<std::string, std::string> resting;  // by port: what a later station would find
    Strings launches;
    std::vector<int> kills;
    std::vector<int> stops;
    Strings lines;
    Strings records;
    std::map<std::string, std::vector<SerialClaim>> ledger;
    Strings claims;
    Strings released;
};

// A scripted station: `Look` is what the bus shows at a time, the rest are the workers' reports.
struct Script {
    Recorder actions;
    StationCore core;
    explicit Script(station::StationRules rules) : core(std::move(rules), actions) {}

    void Look(station::StationMillis at, std::vector<Attached> devices) { core.Bus(at, devices); }
    // `seen`: what the worker's record adds (the serials the board showed, mode by mode).
    void Pass(int board, station::StationMillis at, const Json& seen = Json::object())
    {
        core.Ended(board, at, 0, Record("success", seen));
    }
    void Fail(int board, station::StationMillis at, const char* name = "block-refused",
              const Json& seen = Json::object())
    {
        core.Ended(board, at, 74, Record(name, seen));
    }
    static Json Record(const char* name, const Json& seen = Json::object())
    {
        Json record = {
            {"port", "?"}, {"outcome", {{"name", name}, {"text", name}}}, {"seconds", 1.0}, {"bytesAcknowledged", 3}};
        record.update(seen);
        return record;
    }
    // A firmware job on a board that starts in its firmware (`firmware`), is
    // restarted into its loader (`loader`, at address `address`) and back, and passes.
    void PassedThroughItsLoader(int board, station::StationMillis at, const std::string& port,
                                const std::string& address, const std::string& firmware, const std::string& loader)
    {
        IntoLoader(board, at, port, address, loader);
        core.RestartSent(board);
        Look(at + 700, {});
        Pass(board, at + 750, {{"firmwareSerial", firmware}, {"loaderSerial", loader}});
    }
    // A job's board through a restart into its loader, where it shows `loader`.
    void IntoLoader(int board, station::StationMillis at, const std::string& port, const std::string& address,
                    const std::string& loader)
    {
        core.RestartSent(board);
        Look(at, {});
        Look(at + 300, {{port, address, loader}});
    }
};

struct Case {
    const char* name;
    std::function<void(station::StationRules&)> rules;
    std::function<void(Script&)> events;
    Strings launches;
    Strings records;  // the station's own records, "port name"
    std::vector<int> kills;
    int seen, passed, failed, notStarted, alreadyUpgraded;
    const char* said = "";  // a line the operator must see
};

// GoogleTest finds this by argument-dependent lookup and shows a failing row by its name; it must
// therefore stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Attached A1{"1-1", "5", "A"};

// clang-format off
const Case kCases[] = {
    {"AFailedJobWithoutARestartLeavesThePortToTheNextBoard", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.Fail(1, 2000);
         // Port 1-1 is never seen empty, so the core has to conclude from the changed device alone
         // that the first board left.
         s.Look(3000, {{"1-1", "6", "B"}});  // pulled and replaced between two looks
         s.Pass(2, 9000);
     },
     {"1 1-1 A", "2 1-1 B"}, {}, {}, 2, 1, 1, 0, 0},
    {"TheSameWithoutSerialNumbers", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.Fail(1, 2000);
         s.Look(3000, {});
         // No restart was announced, so even a gap of 200 ms makes this a new board. The next row
         // has the same looks plus RestartSent, and there a far longer gap is forgiven.
         s.Look(3200, {{"1-1", "6", ""}});
     },
     {"1 1-1 -", "2 1-1 -"}, {}, {}, 2, 0, 1, 0, 0},
    // Later than the board's own restarts say, a board no unique serial
    // proves is written: the station errs towards writing, and says why.
    {"ABoardBackLaterThanTheProceduresWaitIsWrittenUnlessItsSerialProvesIt", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200);
         // The expected 10.6 s is 10800 - 200 ms, counted from the end of the job; from the look
         // that first missed the board it would be 10.7 s.
         s.Look(10800, {{"1-1", "6", ""}});
     },
     {"1 1-1 -", "2 1-1 - ambiguous"}, {}, {}, 2, 1, 0, 0, 0, "cannot tell it from another board"},
    // What an earlier station left: a board it passed whose return nothing
    // watched. Within its restart time it is that board; later, only a
    // unique serial proves it, and else it is written.
    {"AnEarlierStationsBoardBackInItsRestartTimeIsNotWrittenAgain", nullptr,
     [](Script& s) {
         s.core.Inherit({"1-1", std::nullopt, 100, 300, std::string("S"), "then"});
         s.Look(500, {{"1-1", "6", "S"}});
     },
     {}, {}, {}, 1, 0, 0, 0, 1, "an earlier station's passed job"},
    {"AnEarlierStationsBoardBackLateWithAnEqualSerialIsWrittenUnlessSerialsAreUnique", nullptr,
     [](Script& s) {
         s.core.Inherit({"1-1", std::nullopt, 100, 300, std::string("SAME"), "then"});
         s.Look(60000, {{"1-1", "6", "SAME"}});
     },
     {"1 1-1 SAME ambiguous"}, {}, {}, 1, 0, 0, 0, 0, "taken as another board and written"},
    {"TheSameUnderUniqueSerialsIsItsOwn", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.core.Inherit({"1-1", std::nullopt, 100, 300, std::string("A"), "then"});
         s.Look(60000, {{"1-1", "6", "A"}});
     },
     {}, {}, {}, 1, 0, 0, 0, 1, "already upgraded, not written again"},
    // Seen back by the earlier station: the very appearance it left is proof,
    // another (lifted and seated again) is a new arrival.
    {"AnEarlierStationsBoardAtTheAppearanceItLeftIsNotWrittenAnotherIs", nullptr,
     [](Script& s) {
         s.core.Inherit({"1-1", Attached{"1-1", "5", "", false, false, 90, "b5"}, 100, 300, std::string(), "then"});
         s.core.Inherit({"1-2", Attached{"1-2", "7", "", false, false, 95, "b7"}, 100, 300, std::string(), "then"});
         s.Look(500, {{"1-1", "5", "", false, false, 90, "b5"}, {"1-2", "8", "", false, false, 400, "b8"}});
     },
     {"1 1-2 -"}, {"1-1 already-upgraded"}, {}, 2, 0, 0, 0, 1, "not lifted since"},
    // A busy computer hears a passed job's last return before its worker's
    // end: that return is still judged, as any return is.
    {"ALastReturnHeardBeforeItsWorkerEndedIsJudgedAsAnyReturn", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", "0001-1"}});
         s.IntoLoader(1, 100, "1-1", "6", "0001-2");
         s.core.Progress(1, 3);
         s.core.RestartSent(1, 1000);
         s.Look(1050, {});
         s.Look(1350, {{"1-1", "7", "0001-3"}});
         s.Pass(1, 9000, {{"firmwareSerial", "0001-1"}});
     },
     {"1 1-1 0001-1", "2 1-1 0001-3 unjudged"}, {}, {}, 2, 1, 0, 0, 0, "not the board that restarted here"},
    {"TheSameBoardBackBeforeItsWorkerEndedIsItsReturn", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.IntoLoader(1, 100, "1-1", "6", "A");
         s.core.Progress(1, 3);
         s.core.RestartSent(1, 1000);
         s.Look(1050, {});
         s.Look(1350, {{"1-1", "7", "A"}});
         s.Pass(1, 9000, {{"firmwareSerial", "A"}});
     },
     {"1 1-1 A"}, {}, {}, 1, 1, 0, 0, 0, "back from its restart"},
    {"AUniqueSerialBackLateIsItsOwn", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200, {{"firmwareSerial", "A"}});
         s.Look(10800, {{"1-1", "6", "A"}});
     },
     {"1 1-1 A"}, {}, {}, 1, 1, 0, 0, 0, "back from its restart after 10.6 s"},
    // The board's own restart in its job (0.4 s) is the measure of its last one.
    {"ABoardBackWithinItsOwnRestartTimeIsItsReturnLaterItIsWritten", nullptr,
     [](Script& s) {
         for (int board = 1; board <= 2; ++board) {
             const station::StationMillis t = 6000 * (board - 1);
             s.Look(t, {{"1-1", std::to_string(10 * board), ""}});
             s.core.RestartSent(board, t);
             s.Look(t + 100, {});
             s.Look(t + 400, {{"1-1", std::to_string(10 * board + 1), ""}});
             s.core.RestartSent(board, t + 4000);
             s.Look(t + 4100, {});
             s.Pass(board, t + 4150);
         }
         s.Look(10700, {{"1-1", "22", ""}});  // 0.7 s: its return
         s.Look(11000, {});
         s.Look(12300, {{"1-1", "23", ""}});  // lifted, the next put in
     },
     {"1 1-1 -", "2 1-1 - ambiguous", "3 1-1 -"}, {}, {}, 3, 2, 0, 0, 0, "came 2.0 s after"},
    {"ABoardWithoutASerialIsNeverTheReturnOfOneWithIt", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200, {{"firmwareSerial", "A"}});
         s.Look(600, {{"1-1", "6", ""}});
     },
     {"1 1-1 A", "2 1-1 - unjudged"}, {}, {}, 2, 1, 0, 0, 0, "not the board that restarted here (SN A in its firmware)"},
    {"RestartsDuringTheJobAreTheJobsOwn", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.core.RestartSent(1);
         s.Look(200, {});
         s.Look(600, {{"1-1", "6", ""}});
         s.core.RestartSent(1);
         s.Look(800, {});
         s.Look(1200, {{"1-1", "7", ""}});
         s.Pass(1, 1500);
         s.Look(1600, {{"1-1", "7", ""}});
     },
     {"1 1-1 -"}, {}, {}, 1, 1, 0, 0, 0},
    {"ABoardSwappedDuringItsJobWithoutSerialsEndsTheJob", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.Look(500, {});                    // left without a restart
         s.Look(1500, {{"1-1", "6", ""}});  // another board
         s.core.Ended(1, 1600, 137, std::nullopt);
         s.Pass(2, 5000);
     },
     {"1 1-1 -", "2 1-1 -"}, {"1-1 device-gone"}, {1}, 2, 1, 1, 0, 0},
    {"ABoardTheWorkerWouldNotTakeForItsOwnGetsAJobOfItsOwn", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);  // the worker, not the station, checks the return, mode by mode
         s.Look(100, {});
         s.Look(300, {{"1-1", "6", "B"}});
         s.Fail(1, 9000, "device-gone", {{"firmwareSerial", "A"}, {"otherBoard", {{"serial", "B"}}}});
     },
     {"1 1-1 A", "2 1-1 B unjudged"}, {}, {}, 2, 0, 1, 0, 0, "not the board its job restarted"},
    // Under unique serials the newcomer's worker judges its own restarts too,
    // so a swap in its module's restart is refused, not written; and what it
    // saw is never taken as its serial changing: the next newcomer is another board.
    {"UniqueSerialsJudgeEveryJobsRestartsANewcomersToo", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Look(300, {{"1-1", "6", "B"}});
         s.Fail(1, 9000, "device-gone", {{"firmwareSerial", "A"}, {"otherBoard", {{"serial", "B"}}}});
         s.core.RestartSent(2);
         s.Look(9100, {});
         s.Look(9400, {{"1-1", "7", "C"}});
         s.Fail(2, 19000, "device-gone",
                {{"firmwareSerial", "B"}, {"serialChanged", true}, {"otherBoard", {{"serial", "C"}}}});
     },
     {"1 1-1 A", "2 1-1 B", "3 1-1 C"}, {}, {}, 3, 0, 2, 0, 0, "not the board its job restarted"},
    // No serial numbers: a board swapped in during the loader restart before
    // the module takes the module's refusal for the old board; whichever it
    // is, the board there gets one more job, once, rather than none.
    {"ARefusalAfterARestartWithoutSerialsGetsOneMoreJob", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Look(1500, {{"1-1", "6", ""}});  // its return, or a board put in its place
         s.Fail(1, 4000, "block-refused", {{"firmwareSerial", nullptr}});
         s.Fail(2, 9000, "block-refused", {{"firmwareSerial", nullptr}});
     },
     {"1 1-1 -", "2 1-1 - attempt 2 ambiguous"}, {}, {}, 2, 0, 2, 0, 0, "upgrading it once more"},
    // The same, its job's reset after the refusal still to come back.
    {"ARefusalAfterARestartWithoutSerialsGetsOneMoreJobOnceBack", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Look(1500, {{"1-1", "6", ""}});
         s.core.RestartSent(1);  // the reset into its firmware after the refusal
         s.Look(1600, {});
         s.Fail(1, 4000, "block-refused", {{"firmwareSerial", nullptr}});
         s.Look(4300, {{"1-1", "7", ""}});
     },
     {"1 1-1 -", "2 1-1 - attempt 2 ambiguous"}, {}, {}, 2, 0, 1, 0, 0, "upgrading it once more"},
    {"AUniqueSerialThatPassedIsNeverWrittenAgain", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200);
         s.Look(600, {A1});                   // back
         s.Look(5000, {});                    // taken off
         s.Look(6000, {{"1-2", "9", "A"}});  // put on another port
     },
     {"1 1-1 A"}, {"1-2 already-upgraded"}, {}, 2, 1, 0, 0, 1, "already upgraded by this station"},
    {"APassedBoardBackOnItsOwnPortWithNoneBetweenIsNoNewArrival", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200);
         s.Look(600, {A1});
         s.Look(900, {});                     // missing from one look, or lifted and put back
         s.Look(1200, {{"1-1", "8", "A"}});
         s.Look(2000, {});
         s.Look(2500, {{"1-1", "9", "B"}});  // the next board
         s.Fail(2, 2800);
         s.Look(3000, {});
         s.Look(3500, {{"1-1", "10", "A"}}); // A again, after another board: an arrival
     },
     {"1 1-1 A", "2 1-1 B"}, {"1-1 already-upgraded"}, {}, 3, 1, 1, 0, 1, "back on its port; already upgraded"},
    {"ASerialThatFailedIsUpgradedAgainAsItsNextAttempt", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.Look(0, {A1});
         s.Fail(1, 1000);
         s.Look(2000, {});
         s.Look(3000, {{"1-1", "7", "A"}});
         s.Pass(2, 6000);
     },
     {"1 1-1 A", "2 1-1 A attempt 2"}, {}, {}, 2, 1, 1, 0, 0},
    // What the line states is not unlearned from what the station saw: said, and the rule stands.
    {"SerialsSharedByTwoBoardsAtOnceLeaveTheLinesRuleStanding", [](station::StationRules& r) { r.uniqueSerials = true; },
     [](Script& s) {
         s.Look(0, {{"1-1", "5", "SAME"}, {"1-2", "6", "SAME"}});
         s.Pass(1, 1000);
         s.Pass(2, 1000);
         s.Look(2000, {{"1-2", "6", "SAME"}});
         s.Look(3000, {{"1-1", "8", "SAME"}, {"1-2", "6", "SAME"}});  // the serial that passed: not written
     },
     {"1 1-1 SAME", "2 1-2 SAME attempt 2"}, {}, {}, 2, 2, 0, 0, 0,
     "though this line says its serial numbers are unique"},
    {"AResumedStationSkipsWhatTheLogSaysPassed",
     [](station::StationRules& r) {
         r.passedBefore = {"A"};
         r.uniqueSerials = true;
     },
     [](Script& s) { s.Look(0, {A1, {"1-2", "6", "B"}}); },
     {"1 1-2 B"}, {"1-1 already-upgraded"}, {}, 2, 0, 0, 0, 1, "the record log says so"},
    {"AgainWritesThemAnyway",
     [](station::StationRules& r) {
         r.passedBefore = {"A"};
         r.uniqueSerials = true;
         r.again = true;
     },
     [](Script& s) { s.Look(0, {A1}); },
     {"1 1-1 A"}, {}, {}, 1, 0, 0, 0, 0},
    {"MaxDevicesLeavesTheRestNotStarted",
     [](station::StationRules& r) { r.maxDevices = 2; },
     [](Script& s) { s.Look(0, {A1, {"1-2", "6", "B"}, {"1-3", "7", "C"}}); },
     {"1 1-1 A", "2 1-2 B"}, {"1-3 not-started"}, {}, 3, 0, 0, 1, 0, "--max-devices"},
    {"MaxDevicesCountsTheBoardsSkippedAsUpgraded",
     [](station::StationRules& r) {
         r.maxDevices = 2;
         r.passedBefore = {"A"};
         r.uniqueSerials = true;
     },
     [](Script& s) { s.Look(0, {A1, {"1-2", "6", "B"}, {"1-3", "7", "C"}}); },
     {"1 1-2 B"}, {"1-1 already-upgraded", "1-3 not-started"}, {}, 3, 0, 0, 1, 1, "--max-devices"},
    {"CtrlCOnceTakesNoNewBoardTwiceStopsBetweenBlocks", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.Interrupts(1);
         s.Look(100, {A1, {"1-2", "6", "B"}});
         s.core.Interrupts(2);
         s.core.Ended(1, 500, 130, Script::Record("interrupted"));
     },
     {"1 1-1 A"}, {"1-2 not-started"}, {}, 2, 0, 1, 1, 0, "stopping 1-1 between blocks"},
    {"PortsNotServedAreSaidOnceForEachAppearance",
     [](station::StationRules& r) {
         r.served = {"1-2"};
         r.servedText = "1-2";
     },
     [](Script& s) {
         s.Look(0, {A1});
         s.Look(200, {A1});
         s.Look(400, {});
         s.Look(600, {{"1-1", "9", "A"}});
     },
     {}, {"1-1 not-served", "1-1 not-served"}, {}, 0, 0, 0, 0, 0},
    {"OnlyTheListedSerialsAreServedAndTheRestSaidOnce",
     [](station::StationRules& r) {
         r.servedSerials = {"A"};
         r.servedSerialsText = "A";
     },
     [](Script& s) {
         s.Look(0, {A1, {"1-2", "6", "B"}, {"1-3", "7", ""}});
         s.Look(200, {A1, {"1-2", "6", "B"}, {"1-3", "7", ""}});  // still there: not said again
         s.Pass(1, 3000);
     },
     {"1 1-1 A"}, {"1-2 not-served", "1-3 not-served"}, {}, 1, 1, 0, 0, 0, "its serial number could not be read (--serial A)"},
    {"ABoardThatCameAndWentWhileItsPortWasBusyIsSaid", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", ""}});
         s.Look(200, {});
         s.Look(400, {{"1-1", "6", ""}});
         s.Look(600, {});
         s.core.Ended(1, 700, 137, std::nullopt);
     },
     {"1 1-1 -"}, {"1-1 not-started", "1-1 device-gone"}, {1}, 2, 0, 1, 1, 0, "left before its port was free"},
    // The serial numbers real loaders show. Each board upgraded once, passed once.
    {"ALoaderWithASerialOfItsOwnIsTheSameBoard", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.PassedThroughItsLoader(1, 100, "1-1", "6", "A", "AL");
         s.Look(1300, {{"1-1", "7", "A"}});
     },
     {"1 1-1 A"}, {}, {}, 1, 1, 0, 0, 0, "SN A: back from its restart"},
    {"OneLoaderSerialOnEveryBoardTellsNothingAndStopsNothing", nullptr,
     [](Script& s) {
         s.Look(0, {A1, {"1-2", "5", "B"}});
         s.core.RestartSent(1);
         s.core.RestartSent(2);
         s.Look(100, {});
         s.Look(400, {{"1-1", "6", "LOADER0"}, {"1-2", "7", "LOADER0"}});
         s.core.RestartSent(1);
         s.core.RestartSent(2);
         s.Look(900, {});
         s.Pass(1, 950, {{"firmwareSerial", "A"}, {"loaderSerial", "LOADER0"}});
         s.Pass(2, 950, {{"firmwareSerial", "B"}, {"loaderSerial", "LOADER0"}});
         s.Look(1300, {{"1-1", "8", "A"}, {"1-2", "9", "B"}});
     },
     {"1 1-1 A", "2 1-2 B"}, {}, {}, 2, 2, 0, 0, 0, "SN B: back from its restart"},
    {"NoSerialInTheLoaderIsStillTheBoard", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.PassedThroughItsLoader(1, 100, "1-1", "6", "A", "");
         s.Look(1300, {{"1-1", "7", "A"}});
     },
     {"1 1-1 A"}, {}, {}, 1, 1, 0, 0, 0, "SN A: back from its restart"},
    {"EqualSerialsOneBoardAtATimeAreEachWritten", nullptr,
     [](Script& s) {
         for (int board = 1; board <= 3; ++board) {
             const station::StationMillis t = 5000 * board;
             s.Look(t, {{"1-1", std::to_string(10 * board), "SAME"}});
             s.core.RestartSent(board);
             s.Look(t + 100, {});
             s.Pass(board, t + 200, {{"firmwareSerial", "SAME"}});
             s.Look(t + 500, {{"1-1", std::to_string(10 * board + 1), "SAME"}});
             s.Look(t + 3000, {});  // lifted; the next comes
         }
     },
     {"1 1-1 SAME", "2 1-1 SAME", "3 1-1 SAME"}, {}, {}, 3, 3, 0, 0, 0},
    {"ASwapDuringTheLastRestartGetsItsOwnJob", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200, {{"firmwareSerial", "A"}});
         s.Look(600, {{"1-1", "6", "B"}});  // lifted in the restart, another put in
         s.core.RestartSent(2);
         s.Look(700, {});
         s.Pass(2, 800, {{"firmwareSerial", "B"}});
         s.Look(1200, {{"1-1", "7", "B"}});
     },
     {"1 1-1 A", "2 1-1 B unjudged"}, {}, {}, 2, 2, 0, 0, 0, "SN B: back from its restart"},
    // Untold, a changed serial on return is written, with the advice to
    // state it; nothing is learned about the batch from it. Back changed
    // again as soon as its own restart took, it is the board written again.
    {"SerialsNewAtEachPowerUpUntoldAreWrittenAgainAndSaid", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", "A-1"}});
         s.PassedThroughItsLoader(1, 100, "1-1", "6", "A-1", "A-2");
         s.Look(1200, {{"1-1", "7", "A-3"}});  // taken for another board: written again
         s.PassedThroughItsLoader(2, 1300, "1-1", "8", "A-3", "A-4");
         s.Look(2300, {{"1-1", "9", "A-5"}});  // its return
         s.Look(5000, {});
         s.Look(6000, {{"1-1", "10", "B-1"}});
         s.PassedThroughItsLoader(3, 6100, "1-1", "11", "B-1", "B-2");
         s.Look(7200, {{"1-1", "12", "B-3"}});
     },
     {"1 1-1 A-1", "2 1-1 A-3 unjudged", "3 1-1 B-1", "4 1-1 B-3 unjudged"}, {}, {}, 4, 3, 0, 0, 0,
     "as soon as its own restarts took"},
    // One socket, each board lifted during its last restart, the next put in:
    // nothing of the earlier board is seen again, and every board is written.
    {"BoardsLiftedInTheirLastRestartAreEachWritten", nullptr,
     [](Script& s) {
         for (int board = 1; board <= 3; ++board) {
             const station::StationMillis t = 6000 * (board - 1);
             const std::string serial = "000" + std::to_string(board);
             s.Look(t, {{"1-1", std::to_string(board), serial}});
             s.core.RestartSent(board);
             s.Look(t + 100, {});
             s.Look(t + 400, {{"1-1", std::to_string(board) + "L", serial}});
             s.core.RestartSent(board);
             s.Look(t + 500, {});
             s.Pass(board, t + 4700, {{"firmwareSerial", serial}, {"loaderSerial", serial}});
         }
     },
     {"1 1-1 0001", "2 1-1 0002 unjudged", "3 1-1 0003 unjudged"}, {}, {}, 3, 3, 0, 0, 0},
    // Back from its last restart and lifted between two looks: heard of, and
    // gone; the next arrival is a new board, even with one serial for all.
    {"ABoardBackAndLiftedBetweenTwoLooksIsGone", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", "SAME"}});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200, {{"firmwareSerial", "SAME"}});
         s.Look(500, {{"1-1", "6", "", true}});  // came and went, its serial never read
         s.Look(500, {});
         s.Look(1500, {{"1-1", "7", "SAME"}});
     },
     {"1 1-1 SAME", "2 1-1 SAME"}, {}, {}, 2, 1, 0, 0, 0, "lifted before its serial number was read"},
    {"SerialsNewAtEachPowerUpToldAreNeverWrittenTwice", [](station::StationRules& r) { r.serialsChange = true; },
     [](Script& s) {
         s.Look(0, {{"1-1", "5", "A-1"}});
         s.PassedThroughItsLoader(1, 100, "1-1", "6", "A-1", "A-2");
         s.Look(1200, {{"1-1", "7", "A-3"}});
     },
     {"1 1-1 A-1 unjudged"}, {}, {}, 1, 1, 0, 0, 0, "SN A-3: back from its restart"},
    {"SerialsNewAtEachPowerUpInATwoStepJobAreTheBoardsOwnOnceItsWorkerSawThem", nullptr,
     [](Script& s) {
         s.Look(0, {{"1-1", "5", "A-1"}});
         s.IntoLoader(1, 100, "1-1", "6", "A-2");
         s.core.RestartSent(1);
         s.Look(800, {});
         s.Look(1100, {{"1-1", "7", "A-3"}});  // the worker would not take it for its own
         s.Fail(1, 11000, "device-gone", {{"firmwareSerial", "A-1"}, {"otherBoard", {{"serial", "A-3"}}}});
         s.IntoLoader(2, 11100, "1-1", "8", "A-4");
         s.core.RestartSent(2);
         s.Look(11800, {});
         s.Look(12100, {{"1-1", "9", "A-5"}});
         s.core.RestartSent(2);
         s.Look(12200, {});
         s.Look(12500, {{"1-1", "10", "A-6"}});
         s.core.RestartSent(2);
         s.Look(12600, {});
         s.Pass(2, 12700, {{"firmwareSerial", "A-3"}, {"loaderSerial", "A-4"}, {"serialChanged", true}});
         s.Look(13000, {{"1-1", "11", "A-7"}});
     },
     {"1 1-1 A-1", "2 1-1 A-3 unjudged"}, {}, {}, 2, 1, 1, 0, 0, "new serial number at each power-up"},
    {"ABoardThatDidNotComeBackInTimeGetsOneMoreJobWhenItDoes", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Fail(1, 10400, "device-did-not-return", {{"firmwareSerial", "A"}});
         s.Look(15000, {{"1-1", "6", "A"}});  // plugged in again, as the FAIL line says
         s.core.RestartSent(2);
         s.Look(15100, {});
         s.Fail(2, 25500, "device-did-not-return", {{"firmwareSerial", "A"}});
         s.Look(30000, {{"1-1", "7", "A"}});  // and again: it rests, said
     },
     {"1 1-1 A", "2 1-1 A attempt 2"}, {}, {}, 2, 0, 2, 0, 0, "back after its job gave up waiting for it; upgrading it again"},
    {"AJobThatFailedAndRestartedItsBoardLeavesItToRest", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);  // a module block refused: the board is still reset into its firmware
         s.Look(100, {});
         s.Fail(1, 200, "block-refused", {{"firmwareSerial", "A"}});
         s.Look(600, {{"1-1", "6", "A"}});
     },
     {"1 1-1 A"}, {}, {}, 1, 0, 1, 0, 0, "SN A: back from its restart"},
    {"AResetThatDidNotGoOutOwesNoReturn", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.core.RestartNotSent(1);  // the write failed: the board was pulled out
         s.Look(100, {});
         s.Fail(1, 200, "device-gone");
         s.Look(3000, {{"1-1", "6", "A"}});  // plugged in again: a job, not "back from its restart"
     },
     {"1 1-1 A", "2 1-1 A"}, {}, {}, 2, 0, 1, 0, 0},
    {"ABoardBackWithItsSerialUnreadIsToldApartOnceItIsRead", nullptr,
     [](Script& s) {
         s.Look(0, {A1});
         s.core.RestartSent(1);
         s.Look(100, {});
         s.Pass(1, 200, {{"firmwareSerial", "A"}});
         s.Look(600, {{"1-1", "6", "", true}});  // a busy bus: its serial number not read yet
         s.Look(800, {{"1-1", "6", "A"}});       // read at the next look: its own
     },
     {"1 1-1 A"}, {}, {}, 1, 1, 0, 0, 0, "its serial number not yet read"},
    {"NoJobStartsOnAPortAnEarlierStationsWorkerStillHolds", nullptr,
     [](Script& s) {
         s.actions.held = {"1-1"};
         s.Look(0, {A1});
         s.Look(500, {A1});  // still held: nothing starts
         s.actions.held.clear();
         s.Look(9000, {A1});
     },
     {"1 1-1 A"}, {}, {}, 1, 0, 0, 0, 0, "a job of an earlier station still holds this port"},
    {"AWorkerThatCannotStartIsAFailure", nullptr,
     [](Script& s) {
         s.actions.launchWorks = false;
         s.Look(0, {A1});
     },
     {"1 1-1 A"}, {"1-1 worker-failed"}, {}, 1, 0, 1, 0, 0, "the worker could not be started"},
};
// clang-format on

class StationCoreTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(StationCoreTest, DecidesEveryArrivalFromWhatItKnows)
{
    const Case& c = GetParam();
    station::StationRules rules;
    rules.procedure = "firmware";
    if (c.rules) c.rules(rules);
    Script script(rules);
    c.events(script);
    const Recorder& r = script.actions;
    EXPECT_EQ(r.launches, c.launches);
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.kills, c.kills);
    const station::StationCounts& n = script.core.counts();
    EXPECT_EQ(n.seen, c.seen);
    EXPECT_EQ(n.passed, c.passed);
    EXPECT_EQ(n.failed, c.failed);
    EXPECT_EQ(n.notStarted, c.notStarted);
    EXPECT_EQ(n.alreadyUpgraded, c.alreadyUpgraded);
    if (*c.said) {
        EXPECT_TRUE(r.Said(c.said)) << ::testing::PrintToString(r.lines);
    }
    // Every arrival is said: a job, a return, or why not.
    EXPECT_GE(r.lines.size(), r.launches.size() + r.records.size());
    // A board back in time is for the log; one back late is news for the operator.
    for (const std::string& line : r.lines) {
        if (line.find("back from its restart") == std::string::npos) continue;
        const bool note = line.rfind(Recorder::kNote, 0) == 0;
        EXPECT_EQ(note, line.find("back from its restart after") == std::string::npos) << line;
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, StationCoreTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StationCoreTest, EndsWhenNothingIsWrittenAndNoBoardWillBeTaken)
{
    Recorder actions;
    station::StationRules rules;
    rules.maxDevices = 1;
    StationCore core(rules, actions);
    EXPECT_FALSE(core.Done());
    core.Bus(0, {A1});
    EXPECT_FALSE(core.Done()) << "its one board is being written";
    ASSERT_EQ(core.View(0).working, 1);
    core.Progress(1, 512);
    EXPECT_EQ(core.View(0).tiles.at(0).bytes, 512u);
    core.Ended(1, 100, 0, Script::Record("success"));
    EXPECT_TRUE(core.Done());
}

TEST(StationCoreTest, AResumedBatchOfSkippedBoardsEnds)
{
    Recorder actions;
    station::StationRules rules;
    rules.maxDevices = 2;
    rules.uniqueSerials = true;
    rules.passedBefore = {"A", "B"};
    StationCore core(rules, actions);
    core.Bus(0, {A1});
    EXPECT_FALSE(core.Done());
    core.Bus(100, {A1, {"1-2", "6", "B"}});
    EXPECT_TRUE(core.Done()) << "both boards of the batch were upgraded before";
    EXPECT_TRUE(actions.launches.empty());
}

TEST(StationCoreTest, APortAnotherStationServesGetsALineNotAJob)
{
    Script s(station::StationRules{});
    s.actions.otherStation = {"1-1"};
    s.Look(0, {A1});
    s.Look(100, {});  // the other station's board restarts
    s.Look(400, {{"1-1", "6", "A"}});
    EXPECT_TRUE(s.actions.launches.empty());
    EXPECT_TRUE(s.actions.records.empty()) << "not this station's board: no record, no FAIL";
    EXPECT_EQ(s.core.counts().seen, 0);
    int said = 0;
    for (const auto& line : s.actions.lines)
        said += line.find("another station on this computer serves") != std::string::npos;
    EXPECT_EQ(said, 1) << "said once, not at each of its restarts";
    EXPECT_TRUE(s.core.Claimed().empty());
    // The other station ends with the board still there: this one takes it.
    s.actions.otherStation.clear();
    s.Look(500, {{"1-1", "6", "A"}});
    EXPECT_EQ(s.actions.launches, Strings{"1 1-1 A"});
    EXPECT_EQ(s.core.Claimed(), std::set<std::string>{"1-1"});
    // Held through the job's restart and while the board rests; let go when it is lifted.
    s.core.RestartSent(1);
    s.Look(600, {});
    s.Pass(1, 650);
    EXPECT_EQ(s.core.Claimed(), std::set<std::string>{"1-1"}) << "its board is not back yet";
    s.Look(900, {{"1-1", "7", "A"}});
    EXPECT_EQ(s.core.Claimed(), std::set<std::string>{"1-1"});
    s.Look(1000, {});
    EXPECT_TRUE(s.core.Claimed().empty());
}

TEST(StationCoreTest, APortWhoseClaimCannotBeAskedForIsNeitherWrittenNorLeftSilently)
{
    // Neither this station's nor known to be another's: a line, a record, and
    // the board counted as not started (the station then exits non-zero).
    Script s(station::StationRules{});
    s.actions.unclaimable = {"1-1"};
    s.Look(0, {A1, {"1-2", "6", "B"}});
    EXPECT_EQ(s.actions.launches, Strings{"1 1-2 B"});
    EXPECT_EQ(s.actions.records, Strings{"1-1 not-started"});
    EXPECT_TRUE(s.actions.Said("not started: this station cannot claim the port (Permission denied)"));
    EXPECT_EQ(s.core.counts().notStarted, 1);
    EXPECT_FALSE(s.actions.Said("another station"));
}

// On a unique-serial line with a ledger, the ledger's word comes before the
// first block: a pass elsewhere is "already upgraded" and a record, a board
// written elsewhere or a ledger out of reach waits (its tile says why) and
// is asked about again, and a line that writes on says so in the record.
TEST(StationCoreTest, TheLedgersClaimComesBeforeTheFirstBlock)
{
    using Claim = station::StationActions::SerialClaim;
    const Claim passed{Claim::State::Passed, "line3-b", "2027-01-04T09:00:00Z", ""};
    const Claim elsewhere{Claim::State::Elsewhere, "line3-b", "", ""};
    const Claim unknown{Claim::State::Unknown, "", "", "connection refused"};
    const Claim unchecked{Claim::State::Unchecked, "", "", "connection refused"};
    const Claim claimed{};
    const struct {
        const char* name;
        std::vector<Claim> answers;
        Strings launches;  // after the board stayed 1.5 s
        Strings records;
        const char* said;
        const char* tile;
    } cases[] = {
        {"claimed", {claimed}, {"1 1-1 A"}, {}, "upgrading", ""},
        {"passed elsewhere",
         {passed},
         {},
         {"1-1 already-upgraded"},
         "already upgraded at line3-b (2027-01-04T09:00:00Z); not written again",
         "already upgraded at line3-b"},
        {"written elsewhere, then passed there",
         {elsewhere, passed},
         {},
         {"1-1 already-upgraded"},
         "being written at line3-b; left to it",
         "already upgraded at line3-b"},
        {"written elsewhere, then failed there", {elsewhere, claimed}, {"1 1-1 A"}, {}, "being written at line3-b", ""},
        {"ledger away",
         {unknown},
         {},
         {},
         "the line's ledger cannot be asked for its serial number (connection refused)",
         "written once it can"},
        {"ledger away, then back", {unknown, claimed}, {"1 1-1 A"}, {}, "written once it can", ""},
        {"ledger away, the line writes on", {unchecked}, {"1 1-1 A ambiguous"}, {}, "written on, and checked", ""},
    };
    for (const auto& c : cases) {
        station::StationRules rules;
        rules.uniqueSerials = true;
        Script s(rules);
        s.actions.ledger["A"] = c.answers;
        s.Look(0, {A1});
        s.core.Timers(1100);
        s.core.Timers(1200);
        EXPECT_EQ(s.actions.launches, c.launches) << c.name;
        EXPECT_EQ(s.actions.records, c.records) << c.name;
        EXPECT_TRUE(s.actions.Said(c.said)) << c.name << ": " << ::testing::PrintToString(s.actions.lines);
        const station::StationView view = s.core.View(1200);
        ASSERT_EQ(view.tiles.size(), 1U);
        if (*c.tile) {
            EXPECT_NE(view.tiles[0].reason.find(c.tile), std::string::npos) << c.name << ": " << view.tiles[0].reason;
        }
        // A board left waiting says for whom, or that the ledger is away, for the window's words.
        const Claim::State last = c.answers.back().state;
        EXPECT_EQ(view.tiles[0].ledgerAway, last == Claim::State::Unknown) << c.name;
        EXPECT_EQ(view.tiles[0].heldBy, last == Claim::State::Elsewhere ? "line3-b" : "") << c.name;
        // A claimed board's serial is let go of once its job ended, and only then.
        if (!c.launches.empty()) {
            EXPECT_TRUE(s.actions.released.empty()) << c.name;
            s.Pass(1, 4000);
            const bool claimedHere = c.answers.back().state == Claim::State::Claimed;
            EXPECT_EQ(s.actions.released, claimedHere ? Strings{"A"} : Strings{}) << c.name;
        }
    }
    // Without unique serials nothing is claimed.
    Script plain(station::StationRules{});
    plain.Look(0, {A1});
    EXPECT_TRUE(plain.actions.claims.empty());
    EXPECT_EQ(plain.actions.launches, Strings{"1 1-1 A"});
}

TEST(StationCoreTest, ASocketThatFailsThreeBoardsInARowRaisesItsAlarm)
{
    Script s(station::StationRules{});
    int board = 0;
    // Each board refused and lifted; 1-2 passes in between.
    const auto cycle = [&](const std::string& port, station::StationMillis at, bool passes) {
        s.Look(at, {{port, std::to_string(at), "S" + std::to_string(at)}});
        ++board;
        if (passes) {
            s.Pass(board, at + 10);
        } else {
            s.Fail(board, at + 10);
        }
        s.Look(at + 20, {});
    };
    const auto alarms = [&] { return s.core.counts().alarms; };
    cycle("1-1", 100, false);
    cycle("1-1", 200, false);
    cycle("1-2", 250, false);
    EXPECT_TRUE(alarms().empty());
    cycle("1-1", 300, false);
    EXPECT_EQ(alarms(), std::set<std::string>{"1-1"});
    EXPECT_TRUE(s.actions.Said("ALARM port 1-1: 3 boards in a row failed here; check the socket or its cable"));
    cycle("1-1", 400, false);
    int said = 0;
    for (const auto& line : s.actions.lines) said += line.rfind("ALARM", 0) == 0;
    EXPECT_EQ(said, 1) << "raised once, not at every further failure";
    cycle("1-1", 500, true);
    EXPECT_TRUE(alarms().empty()) << "a pass ends it";
    // An interrupted board says nothing of its socket.
    for (station::StationMillis at : {600, 700, 800}) {
        s.Look(at, {{"1-1", std::to_string(at), "I"}});
        s.core.Ended(++board, at + 10, 130, Script::Record("interrupted"));
        s.Look(at + 20, {});
    }
    EXPECT_TRUE(alarms().empty());
}

TEST(StationCoreTest, TheViewShowsEachSocketsLastResultUntilItsBoardIsLifted)
{
    station::StationRules rules;
    rules.imageLength = 1000;
    rules.fixture = {{"1-2", "B"}, {"1-1", "A"}, {"1-3", ""}};
    Script s(rules);
    s.actions.otherStation = {"1-3"};
    using State = station::Tile::State;
    const auto tile = [&](const std::string& port) {
        for (const auto& t : s.core.View(0).tiles) {
            if (t.port == port) return t;
        }
        ADD_FAILURE() << "no tile for " << port;
        return station::Tile{};
    };
    // Before any board: a waiting tile per socket, in the fixture's order.
    std::vector<std::string> order;
    for (const auto& t : s.core.View(0).tiles) order.push_back(t.port + " " + t.name);
    EXPECT_EQ(order, (Strings{"1-2 B", "1-1 A", "1-3 "}));
    s.Look(0, {A1, {"1-2", "6", "B2"}, {"1-3", "7", "C"}, {"1-4", "8", "D"}});
    EXPECT_EQ(s.core.View(0).tiles.back().port, "1-4") << "a port outside the fixture comes after it";
    EXPECT_EQ(tile("1-1").state, State::Working);
    s.core.Progress(1, 600);
    EXPECT_EQ(tile("1-1").bytes, 600u);
    EXPECT_EQ(tile("1-1").total, 1000u);
    EXPECT_EQ(tile("1-1").doing, "writing block 3 of 4");
    EXPECT_EQ(tile("1-3").state, State::Waiting) << "another station's board";
    s.Pass(1, 1000);
    s.Fail(2, 1200);
    EXPECT_EQ(tile("1-1").state, State::Passed);
    EXPECT_EQ(tile("1-1").serial, "A");
    const auto failed = tile("1-2");
    EXPECT_EQ(failed.state, State::Failed);
    EXPECT_EQ(failed.outcome, korvel::Outcome::BlockRefused) << "read as the outcome, not its name";
    EXPECT_EQ(failed.next, korvel::Row(korvel::Outcome::BlockRefused).nextEn);
    s.Fail(3, 1300, "device-gone");
    const station::StationView view = s.core.View(3600000);
    EXPECT_EQ(view.passed, 1);
    EXPECT_EQ(view.failed, 2);
    EXPECT_DOUBLE_EQ(view.yield, 1.0 / 3);
    EXPECT_DOUBLE_EQ(view.boardsPerHour, 3.0);
    ASSERT_EQ(view.lastFailures.size(), 2u);
    EXPECT_EQ(view.lastFailures[0].port, "1-4") << "newest first";
    EXPECT_EQ(view.lastFailures[0].outcome, korvel::Outcome::DeviceGone);
    // Lifted: the socket waits again; the one not lifted still shows its result.
    s.Look(1400, {{"1-2", "6", "B2"}, {"1-3", "7", "C"}, {"1-4", "8", "D"}});
    EXPECT_EQ(tile("1-1").state, State::Waiting);
    EXPECT_EQ(tile("1-2").state, State::Failed);
    // The next board on a failed socket: working, the failure gone from its tile.
    s.Look(1500, {{"1-3", "7", "C"}, {"1-4", "8", "D"}});
    s.Look(1600, {{"1-2", "9", "B3"}, {"1-3", "7", "C"}, {"1-4", "8", "D"}});
    EXPECT_EQ(tile("1-2").state, State::Working);
    EXPECT_EQ(tile("1-2").serial, "B3");
}

TEST(StationCoreTest, ALiveLineSaysWhatTheJobIsDoing)
{
    station::StationRules rules;
    rules.imageLength = 1000;  // 4 blocks
    rules.moduleLength = 300;  // 2 blocks
    Script s(rules);
    const auto doing = [&] { return s.core.View(0).tiles.at(0).doing; };
    s.Look(0, {A1});
    EXPECT_EQ(doing(), "connecting");
    s.core.RestartSent(1);  // into the loader
    s.Look(100, {});
    EXPECT_EQ(doing(), "restarting");
    s.Look(2000, {{"1-1", "6", "A"}});
    EXPECT_EQ(doing(), "waiting for the loader");
    s.core.Progress(1, 256);
    EXPECT_EQ(doing(), "writing block 2 of 4");
    s.core.Progress(1, 1000);
    EXPECT_EQ(doing(), "firmware written; waiting for the loader");
    s.core.Progress(1, 1256);
    EXPECT_EQ(doing(), "writing the module, block 2 of 2");
    s.core.RestartSent(1);  // into its firmware
    EXPECT_EQ(doing(), "restarting");
}

TEST(StationCoreTest, ARecordTheWorkerCouldNotWriteIsSaidAsLost)
{
    // A full disk: the board took its image, but the log lacks its record.
    // The line says so, and the run counts it (the station then exits 73),
    // rather than "next: nothing" on a FAIL or a silent PASS.
    Script s(station::StationRules{});
    s.Look(0, {A1});
    Json record = Script::Record("success");
    record["recordLost"] = "records.jsonl: no space left on the device";
    s.core.Ended(1, 100, 73, record);
    EXPECT_TRUE(s.actions.Said("PASS port 1-1")) << testing::PrintToString(s.actions.lines);
    EXPECT_TRUE(s.actions.Said("its record was lost (records.jsonl: no space left on the device)"));
    EXPECT_EQ(s.core.counts().passed, 1);
    EXPECT_EQ(s.core.counts().failed, 0);
    EXPECT_EQ(s.core.counts().recordsLost, 1);
    EXPECT_EQ(s.core.counts().lostRecords, Strings{"1-1 SN A"});
}

// A terminal's line breaks between words, never inside one, and counts columns, not bytes.
TEST(StationLinesTest, ALongLineBreaksBetweenWordsAtTheTerminalsWidth)
{
    const std::string fail =
        "FAIL port 1-2 SN 0007: the device refused a block: block 300 at 0x0804B000, "
        "answer 0x03  2.1 s  76800 bytes; next: lift the board and try it again";
    const struct {
        std::string line;
        int columns;
        std::string wrapped;
    } cases[] = {
        {fail, 0, fail},     // not a terminal, or it will not say
        {fail, 200, fail},   // fits
        {"a b", 10, "a b"},  // too narrow to wrap well: as it is
        {fail, 40,
         "FAIL port 1-2 SN 0007: the device\n"
         "     refused a block: block 300 at\n"
         "     0x0804B000, answer 0x03  2.1 s \n"
         "     76800 bytes; next: lift the board\n"
         "     and try it again"},
        // A Chinese character is three bytes and two columns.
        {"失败 端口 1-2：设备拒绝了第 300 块，地址 0x0804B000，请取下电路板再试一次", 24,
         "失败 端口\n     1-2：设备拒绝了第\n     300 块，地址\n     0x0804B000，请取下电路板再试一次"},
        {"word-longer-than-the-whole-width-of-it and more", 25,
         "word-longer-than-the-whole-width-of-it\n     and more"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(station::Wrap(c.line, c.columns), c.wrapped) << c.columns;
        // Nothing lost, nothing added but the breaks.
        std::string joined = station::Wrap(c.line, c.columns);
        for (std::size_t at; (at = joined.find("\n     ")) != std::string::npos;) joined.replace(at, 6, " ");
        EXPECT_EQ(joined, c.line);
    }
}

TEST(StationLinesTest, TheLedgersStateInAFewWords)
{
    station::StationView view;
    EXPECT_EQ(station::LedgerText(view, false), "");
    view.ledger.used = true;
    view.ledger.connected = true;
    EXPECT_EQ(station::LedgerText(view, false), "ledger connected");
    view.ledger.connected = false;
    view.ledger.since = "2027-01-04T10:42:07Z";
    view.ledger.waiting = 3;
    EXPECT_EQ(station::LedgerText(view, false), "ledger unreachable since 10:42:07 UTC; 3 records waiting");
    EXPECT_EQ(station::LedgerText(view, true), "账本不可达，自 10:42:07 UTC；3 条记录等待上传");
    view.ledger.connected = true;
    view.ledger.refused = true;
    view.ledger.why = "permission denied for table records";
    view.ledger.waiting = 1;
    EXPECT_EQ(station::LedgerText(view, false),
              "ledger refuses the records (permission denied for table records); 1 record waiting");
}
