// The station's decisions, apart from its processes, its terminal and the
// bus: which arrival is a new board, a board back from its restart, a board
// already upgraded; when a job starts, ends or must be ended. Everything it
// learns comes in as events with their time, everything it does goes out
// through StationActions, so a table of event sequences on a virtual clock
// tests it whole.
//
// A board is its port and the continuity of its job's own restarts. A serial
// number is evidence only against what the same board showed in the same
// mode: during a job its worker checks each return, mode by mode; after the
// job's last restart the station checks the return against the serial the
// board showed in its firmware (the worker's record says it). A board without
// a serial number is never a serialed board's return, nor the other way
// round. A serial that passed before says "already upgraded" only when the
// line says its serial numbers are unique (--unique-serials). Boards whose
// serial number changes at each power-up are told apart by port, restart and
// time alone, and only when the line says so (--serials-change): nothing
// about the batch is learned from what the station saw. Where it cannot
// tell a return from a newcomer, it writes the board and says why.
//
// A port's phases, and what it may wait on in each:
//   Empty      no board, or one that left.
//   Working    a job is on the board. Sub-states: `restarted` (the job has
//              restarted it; `restartsOwed` returns not yet seen), `boardLeft`
//              (gone without a restart owed), `replacedBy` (another board
//              took its place: the job was ended), `waiting` (another board
//              came meanwhile), `tentative` (the port's last board came back
//              changed: this job is not judged by serial), `returnedEarly`
//              (back from the latest restart before the worker said more:
//              if the job passes now, the return of its last restart, judged
//              as any return).
//   Returning  the job ended after restarting the board, which is not back
//              yet. Sub-states: `unread` (a board is back whose serial was not
//              read yet: read again), `notBack` (the job ended because its
//              board did not come back in time), `retakeRefused` (refused
//              after a restart with no serial to tell: one more job),
//              `inherited` (an earlier station's passed board, whose return
//              nothing watched: timed, or proved by a unique serial).
//   Resting    the board is there and done, or not taken. Sub-states: `held`
//              (a job of an earlier station still holds the port: taken when
//              it lets go), `elsewhere` (another station serves the port:
//              taken if it lets go while the board is still here), `shown`
//              (its result stays on its tile until it is lifted).
// Empty -> Working -> Returning -> Resting -> Empty when the board is lifted.
// A job is ended at once when another board takes its board's place; it ends
// itself otherwise. One Ctrl-C (or Stop) takes no new board and lets the jobs
// finish; a second asks each job to stop between two blocks. The station is
// done when nothing is being written and no board will be taken.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/attached.h"
#include "station/station_view.h"
#include "upgrade/outcome.h"

namespace station {

using StationMillis = std::uint64_t;

// A board whose job passed and that rests on its port, as the station keeps
// it for a later station on this computer: the appearance it came back at,
// where it was seen, else its last restart and how long its restarts took.
struct LeftBoard {
    std::string port;
    std::optional<Attached> device;           // its return, as seen
    StationMillis restartAt = 0;              // its job's last restart
    StationMillis ownRestartMs = 0;           // the longest it took to come back from one; 0: not seen
    std::optional<std::string> returnSerial;  // the serial it showed in its firmware
    std::string passedAt;                     // UTC, as its record has it
};

// What the station does to the world.
class StationActions {
public:
    // Starts the job for board `board` on `device` (its `attempt`-th for this
    // serial number, counting from 1), whose worker judges nothing by serial
    // numbers after a restart when `serialsChange`; `ambiguity` says, for its
    // record, what the station could not tell when it took the board ("":
    // nothing). False when no worker could be started.
    virtual bool Launch(int board, const Attached& device, int attempt, bool serialsChange,
                        const std::string& ambiguity) = 0;
    // Ends job `board` at once: its board has left for good.
    virtual void Kill(int board) = 0;
    // Asks job `board` to stop between blocks (a second Ctrl-C).
    virtual void AskToStop(int board) = 0;
    // A line for the operator.
    virtual void Say(const std::string& line) = 0;
    // A line for the log, not for the operator (a terminal leaves it out).
    virtual void Note(const std::string& line) = 0;
    // A record the station writes itself (no worker wrote one).
    virtual void Keep(const nlohmann::json& record) = 0;
    // Whether a job, of this station or of one before it, still holds `port`.
    virtual bool PortHeld(const std::string& port) = 0;
    // Takes `port` for this station, against other stations on this computer:
    // Elsewhere while another one serves it, Failed (and `why`) when the claim
    // could not even be asked for. Kept until the station lets go of the port
    // (Claimed() no longer names it) or ends, however it ends.
    enum class PortClaim { Taken, Elsewhere, Failed };
    virtual PortClaim ClaimPort(const std::string& port, std::string& why) = 0;
    // A passed board rests on `board.port` (or is on its way back there):
    // kept where a later station finds it, so that it is not written again
    // until it is lifted.
    virtual void Rests(const LeftBoard& board) = 0;
    // What rested on `port` is gone: lifted, or another board taken there.
    virtual void Cleared(const std::string& port) = 0;
    // On a line whose serial numbers are unique, with a ledger: the board's
    // serial claimed line-wide after it was read and before anything is
    // written. Without a ledger there is nothing to ask: Claimed.
    struct SerialClaim {
        enum class State {
            Claimed,    // this station writes it
            Passed,     // it passed on this line with these files, at `station` (`at`)
            Elsewhere,  // another station writes it now (`station`)
            Unchecked,  // the ledger cannot be asked (`why`), and the line writes on and reconciles later
            Unknown,    // the ledger cannot be asked (`why`): not written until it can
        } state = State::Claimed;
        std::string station;
        std::string at;
        std::string why;
    };
    virtual SerialClaim ClaimSerial(const std::string& serial)
    {
        (void)serial;
        return {};
    }
    // The claim's board is done (its record is kept): let go once the record is in the ledger.
    virtual void ReleaseSerial(const std::string& serial) { (void)serial; }

protected:
    ~StationActions() = default;
};

struct StationRules {
    std::set<std::string> served;         // empty: every port
    std::string servedText;               // as the operator gave it, for the lines
    std::set<std::string> servedSerials;  // empty: every board; else only boards with these serial numbers
    std::string servedSerialsText;
    int maxDevices = 0;                  // 0: until Ctrl-C
    std::set<std::string> passedBefore;  // serial numbers the record log says passed with this package
    bool again = false;                  // --again: upgrade those too
    bool uniqueSerials = false;          // each board's serial number is its own: an equal one is the same board
    bool serialsChange = false;          // a new serial number at each power-up: it tells nothing
    std::string procedure;               // "firmware" or "firmware+debug-module", for the records
    // How long the procedures themselves wait for a restart; a board back later is still its own, and said so.
    StationMillis restartWaitMs = 10000;
    // What a job writes, for its live line: the image, then the module (0: none).
    std::uint32_t imageLength = 0;
    std::uint32_t moduleLength = 0;
    // Whether a second Ctrl-C reaches the jobs, and what the first press's line says of it.
    bool secondStops = true;
    std::string secondCtrlC = "Ctrl-C again stops them between blocks";
    // Boards failed in a row on one port that raise its alarm (0: never).
    int failureAlarm = 3;
    // The fixture's ports in order, with their names ("": the port's path):
    // their tiles come first, in this order, before any board came.
    std::vector<std::pair<std::string, std::string>> fixture;
};

struct StationCounts {
    int seen = 0;  // arrivals that were boards, not returns
    int passed = 0;
    int failed = 0;
    int notStarted = 0;       // not taken: stopping, --max-devices, left before its port was free
    int alreadyUpgraded = 0;  // passed here or in the record log before
    int interrupted = 0;
    std::vector<std::string> failedBoards;  // "1-2 SN 0002 (block-refused)", in the order they failed
    std::set<std::string> alarms;           // ports whose last boards all failed (StationRules::failureAlarm in a row)
    int recordsLost = 0;                    // records a worker could not write to the log
    std::vector<std::string> lostRecords;   // "1-2 SN 0002", whose records those were
};

class StationCore {
public:
    StationCore(StationRules rules, StationActions& actions);

    // A board an earlier station left on a port it served, before the first
    // look: not written again while the evidence says it was not lifted.
    void Inherit(const LeftBoard& board);

    // A look at the bus: the matching devices attached now.
    void Bus(StationMillis now, const std::vector<Attached>& devices);
    // Time passed with no new look: what waits on time or on other processes.
    void Timers(StationMillis now);
    // Job `board` reported its bytes acknowledged so far.
    void Progress(int board, std::uint32_t bytes);
    // Job `board` is about to restart its board (a reset into the loader or
    // the firmware), at `at` as its worker stamped it (none: now).
    void RestartSent(int board, std::optional<StationMillis> at = std::nullopt);
    // The reset it announced did not go out: no restart is owed for it.
    void RestartNotSent(int board);
    // Job `board` ended with `exitCode` (negative: its status was lost), and
    // the record it wrote, if it wrote one; without one, `lastWords` is the
    // last line it wrote to its standard error.
    void Ended(int board, StationMillis now, int exitCode, const std::optional<nlohmann::json>& record,
               const std::string& lastWords = {});
    // The operator's Ctrl-C presses so far.
    void Interrupts(int presses);

    // Whether the station is done: nothing is being written and no board will be taken.
    bool Done() const;
    const StationCounts& counts() const { return m_counts; }
    // What the station shows at `now`.
    StationView View(StationMillis now) const;
    // Boards on the bus that wait for their port's job to end.
    int Waiting() const;
    // The ports this station serves now: claimed for a board it took, and
    // not empty since. The others are let go of, for other stations.
    std::set<std::string> Claimed() const;

private:
    struct Port {
        enum class Phase {
            Empty,      // no board, or one that left
            Working,    // a job is on the board
            Returning,  // the job ended after restarting the board, which is not back yet
            Resting,    // the board is there and done (or not taken)
        } phase = Phase::Empty;
        std::string name;
        std::map<std::string, Attached> present;  // by address: on the port at the last look
        std::string serial;                       // of the port's board, as it arrived
        std::string left;                         // Empty: the serial of the board that rested here and left
        int board = 0;                            // Working: the job
        int restartsOwed = 0;                     // Working, Returning: restarts sent whose return was not seen
        bool restarted = false;                   // Working: the job has restarted its board at least once
        bool boardLeft = false;                   // Working: its board left without a restart owed
        std::string replacedBy;                   // Working: another board found on the port; the job was ended
        std::uint32_t bytes = 0;                  // Working: acknowledged so far
        StationMillis since = 0;                  // Working: when it started; Returning: when the job ended
        std::optional<Attached> waiting;          // another board that came while Working
        // Returning: the serial its board showed in its firmware, which its
        // return must show again; none: nothing to check against.
        std::optional<std::string> returnSerial;
        bool passed = false;        // Returning: the job passed
        bool notBack = false;       // Returning: the job ended because its board did not come back in time
        bool failedRetook = false;  // Working, Returning: the job was started on a failed job's return
        // Returning, Resting: refused after its restart with no serial to tell
        // the board there from another: it gets one more job.
        bool retakeRefused = false;
        // Working, Returning: the job was started without judging by serials, since
        // the port's last board came back from its own restart with another
        // serial (or its worker would not take it); if this one does too, the
        // serials change at each power-up.
        bool tentative = false;
        // Returning: this board itself showed another serial after its job's
        // own restart (a tentative job's worker saw it): its return is not judged by serial.
        bool changesSerial = false;
        // Working, Returning: when the job last sent its board into a restart,
        // and the longest its board took to come back from one in this job.
        std::optional<StationMillis> restartAt;
        std::optional<StationMillis> ownRestartMs;
        std::string ambiguity;  // Working: what the station could not tell when it took the board
        // Working: the board back from the job's latest restart, with nothing
        // said by its worker since, and when it appeared.
        std::optional<Attached> returnedEarly;
        StationMillis returnedEarlyAt = 0;
        // Resting: a board not taken yet, because a job of an earlier station
        // still holds the port; taken when it lets go.
        std::optional<Attached> held;
        // Resting: a board on a port that another station serves; taken if
        // that station lets go while it is still here.
        std::optional<Attached> elsewhere;
        // Returning: the board an earlier station wrote (Inherit), whose return
        // nothing watched: its serial number proves it only under unique serials.
        bool inherited = false;
        // Resting: the board an earlier station wrote and saw come back, until the first look says it is still there.
        std::optional<Attached> leftHere;
        std::string passedAt;        // Returning, Resting: when its job passed (UTC)
        bool claimed = false;        // this station took the port (ClaimPort) and has not let go
        bool serialClaimed = false;  // Working: its serial is claimed in the ledger (ClaimSerial)
        // Resting: a board whose serial the ledger did not give this station
        // (written elsewhere, or the ledger cannot be asked): asked again, at
        // `claimAgainAt`, while it stays; `unclaimedWhy` for its tile.
        std::optional<Attached> unclaimed;
        StationMillis claimAgainAt = 0;
        std::string unclaimedWhy;
        std::string unclaimedBy;         // the station that writes it; "": the ledger is out of reach
        std::optional<Attached> unread;  // Returning: a board back whose serial number was not read yet
        // The last board's result, shown until the board is lifted (or the next one is taken).
        std::optional<Tile::State> shown;
        korvel::Outcome outcome = korvel::Outcome::Success;
        std::string reason;
        std::string detail;    // what the failure is about, as the worker's single run says it
        std::string detailZh;  // the same in Chinese
        std::string shownSerial;
    };

    bool Taking() const;
    std::string Doing(const Port& port) const;
    bool SerialsIdentify(const std::string& serial) const
    {
        return m_serialsUnique && !m_serialsChange && !serial.empty();
    }
    void BackFromRestart(Port& port, const Attached& device, StationMillis now);
    void FailedInRow(const std::string& port, bool passed, bool interrupted);
    void CheckSerialsUnique(const std::vector<Attached>& devices);
    void Arrived(Port& port, const Attached& device, StationMillis now);
    void Pending(const std::string& name, Port& port, StationMillis now);
    void RetakeRefused(Port& port, const Attached& device, StationMillis now);
    void Left(Port& port);
    // Kept for a later station: the port's passed board, at rest or on its way back.
    void KeepResting(const Port& port, const std::optional<Attached>& device);
    // The same appearance of a board, as another process of this computer saw it.
    static bool SameAppearance(const Attached& a, const Attached& b);
    // `changed`: the port's last board came back with another serial; `retake`: a failed job's board, back.
    void Take(Port& port, const Attached& device, StationMillis now, bool changed = false, bool retake = false,
              const std::string& ambiguity = {});
    // Whether a board back on a Returning port came later than its own
    // restarts in this job say it would, so that nothing but a serial number
    // could tell it from another board put in its place.
    bool LaterThanItsRestarts(const Port& port) const;
    void Arriving(const Attached& device);
    void NotTaken(const Attached& device, korvel::Outcome outcome, const std::string& why);
    Port* PortOf(int board);
    nlohmann::json OwnRecord(const std::string& port, const std::string& serial, const std::string& name,
                             const std::string& text, std::uint32_t bytes) const;

    StationRules m_rules;
    StationActions& m_actions;
    std::map<std::string, Port> m_ports;
    std::map<std::string, std::set<std::string>> m_unserved;  // by port: appearances already said
    std::set<std::string> m_elsewhereSaid;                    // ports said to be another station's
    std::map<std::string, int> m_failsInRow;                  // by port: boards failed since the last pass
    std::vector<std::string> m_order;                         // ports as they first came
    std::optional<StationMillis> m_firstBoard;                // when the first board was taken
    std::string m_lastBoard;                                  // UTC, when the last board ended
    std::deque<Failure> m_lastFailures;
    std::set<std::string> m_passed;         // serial numbers
    std::map<std::string, int> m_attempts;  // by serial number
    // As the line states them; never learned from what the station saw.
    const bool m_serialsUnique = false;
    const bool m_serialsChange = false;
    std::set<std::string> m_sharedSaid;     // serials said to be on two boards at once
    std::set<std::string> m_unclaimedSaid;  // port, serial and why, said once
    int m_taken = 0;                        // jobs started
    int m_dealtWith = 0;                    // boards taken or skipped as already upgraded, for --max-devices
    int m_presses = 0;
    StationMillis m_now = 0;        // the latest time an event brought
    StationMillis m_seenAt = 0;     // when the look being read was taken
    StationMillis m_arrivedAt = 0;  // when the arrival being judged appeared
    StationCounts m_counts;
};

}  // namespace station
