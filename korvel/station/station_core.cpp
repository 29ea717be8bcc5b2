#include "station/station_core.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "station/record.h"
#include "upgrade/procedures.h"

namespace station {

namespace {

// Said wherever a changed serial makes the station write a board that may be the one it just wrote.
constexpr char kChangedAdvice[] =
    "; if this batch's boards show a new serial number at each power-up, say so (--serials-change, or "
    "\"serialsChange\" in the job) and no board is written twice";

// A board's return may take three times its own restarts' time in its job,
// and this much more than one at least: a busy computer hears of the last
// restart more slowly than of the first (up to 2.3 times, measured on two
// loaded cores), an operator's swap takes two seconds or more.
constexpr StationMillis kRestartSlackMs = 500;
// A board whose serial the ledger did not give this station is asked for again this often.
constexpr StationMillis kClaimAgainMs = 1000;

StationMillis Since(StationMillis now, StationMillis then) { return now > then ? now - then : 0; }

}  // namespace

StationCore::StationCore(StationRules rules, StationActions& actions)
    : m_rules(std::move(rules)),
      m_actions(actions),
      m_serialsUnique(m_rules.uniqueSerials),
      m_serialsChange(m_rules.serialsChange)
{
}

// --max-devices counts every board the station dealt with, those it skipped
// as already upgraded too: a resumed batch of that many boards ends.
bool StationCore::Taking() const
{
    return m_presses == 0 && (m_rules.maxDevices == 0 || m_dealtWith < m_rules.maxDevices);
}

bool StationCore::Done() const
{
    for (const auto& [name, port] : m_ports) {
        if (port.phase == Port::Phase::Working) return false;
    }
    return !Taking();
}

StationView StationCore::View(StationMillis now) const
{
    StationView view;
    std::vector<std::pair<std::string, std::string>> order = m_rules.fixture;
    for (const std::string& name : m_order) {
        const bool listed = std::any_of(order.begin(), order.end(), [&](const auto& p) { return p.first == name; });
        if (!listed) order.emplace_back(name, "");
    }
    for (const auto& [name, label] : order) {
        Tile tile;
        tile.port = name;
        tile.name = label;
        tile.alarm = m_counts.alarms.count(name) > 0;
        const auto it = m_ports.find(name);
        if (it != m_ports.end()) {
            const Port& port = it->second;
            tile.serial = port.phase == Port::Phase::Empty ? port.shownSerial : port.serial;
            if (port.phase == Port::Phase::Working) {
                tile.state = Tile::State::Working;
                tile.doing = Doing(port);
                tile.bytes = port.bytes;
                tile.total = m_rules.imageLength + m_rules.moduleLength;
                ++view.working;
            } else if (port.unclaimed) {
                tile.reason = port.unclaimedWhy;
                tile.serial = port.unclaimed->serial;
                tile.heldBy = port.unclaimedBy;
                tile.ledgerAway = port.unclaimedBy.empty();
            } else if (port.shown && !port.elsewhere) {
                tile.state = *port.shown;
                tile.outcome = port.outcome;
                tile.reason = port.reason;
                tile.detail = port.detail;
                tile.detailZh = port.detailZh;
                tile.serial = port.shownSerial;
                tile.next = korvel::Row(port.outcome).nextEn;
            }
        }
        view.tiles.push_back(tile);
    }
    view.seen = m_counts.seen;
    view.passed = m_counts.passed;
    view.failed = m_counts.failed;
    view.waiting = Waiting();
    const int ended = m_counts.passed + m_counts.failed;
    if (ended > 0) view.yield = static_cast<double>(m_counts.passed) / ended;
    if (ended > 0 && m_firstBoard && now > *m_firstBoard) {
        view.boardsPerHour = ended * 3600000.0 / static_cast<double>(now - *m_firstBoard);
    }
    view.lastBoard = m_lastBoard;
    view.lastFailures = m_lastFailures;
    return view;
}

std::set<std::string> StationCore::Claimed() const
{
    std::set<std::string> claimed;
    for (const auto& [name, port] : m_ports) {
        if (port.claimed && port.phase != Port::Phase::Empty) claimed.insert(name);
    }
    return claimed;
}

int StationCore::Waiting() const
{
    int waiting = 0;
    for (const auto& [name, port] : m_ports) waiting += port.waiting ? 1 : 0;
    return waiting;
}

// A job's phase, from what its worker reported: restarts sent and not yet
// back, and the bytes acknowledged of the image and then of the module.
std::string StationCore::Doing(const Port& port) const
{
    const std::uint32_t image = m_rules.imageLength;
    const std::uint32_t module = m_rules.moduleLength;
    const auto blocks = [](std::uint32_t bytes) { return (bytes + korvel::kMaxBlock - 1) / korvel::kMaxBlock; };
    // The block after the last one acknowledged is the one on its way.
    const auto next = [&](std::uint32_t done, std::uint32_t total) {
        return std::to_string(std::min(done / korvel::kMaxBlock + 1, blocks(total))) + " of " +
               std::to_string(blocks(total));
    };
    if (port.restartsOwed > 0) return "restarting";
    // A board that starts in its loader is written without a restart first.
    if (port.bytes == 0) return port.restarted ? "waiting for the loader" : "connecting";
    if (port.bytes < image) return "writing block " + next(port.bytes, image);
    if (module == 0) return "finishing";
    if (port.bytes == image) return "firmware written; waiting for the loader";
    return "writing the module, block " + next(port.bytes - image, module);
}

StationCore::Port* StationCore::PortOf(int board)
{
    for (auto& [name, port] : m_ports) {
        if (port.phase == Port::Phase::Working && port.board == board) return &port;
    }
    return nullptr;
}

nlohmann::json StationCore::OwnRecord(const std::string& port, const std::string& serial, const std::string& name,
                                      const std::string& text, std::uint32_t bytes) const
{
    return {{"id", NewRecordId()},
            {"time", UtcNow()},
            {"port", port},
            {"serial", SerialField(serial)},
            {"procedure", m_rules.procedure},
            {"outcome", {{"name", name}, {"text", text}}},
            {"exitCode", nullptr},
            {"seconds", 0},
            {"bytesAcknowledged", bytes}};
}

void StationCore::NotTaken(const Attached& device, korvel::Outcome outcome, const std::string& why)
{
    m_actions.Say("port " + device.port + " " + SerialText(device.serial) + ": " + why);
    m_actions.Keep(OwnRecord(device.port, device.serial, korvel::Name(outcome), why, 0));
}

// Two boards present at once with one serial number, on a line that says
// its serials are unique: said once for that serial, and the rule stands
// (what the line states is not unlearned from what the station saw).
void StationCore::CheckSerialsUnique(const std::vector<Attached>& devices)
{
    if (!m_serialsUnique) return;
    std::map<std::string, std::string> seen;  // serial -> port
    for (const Attached& device : devices) {
        if (device.serial.empty() || device.serialUnread) continue;
        const auto [at, fresh] = seen.emplace(device.serial, device.port);
        if (fresh || !m_sharedSaid.insert(device.serial).second) continue;
        m_actions.Say("station: " + SerialText(device.serial) + " is on " + at->second + " and " + device.port +
                      " at once, though this line says its serial numbers are unique (--unique-serials): a board "
                      "with this serial that passed is taken as already upgraded; check the batch's labels");
    }
}

void StationCore::Bus(StationMillis now, const std::vector<Attached>& devices)
{
    // A look stamped when it was taken may come in after a later event: the
    // station's clock stays monotonic, and a return is timed by the stamp.
    m_seenAt = now;
    m_arrivedAt = now;
    now = std::max(now, m_now);
    m_now = now;
    CheckSerialsUnique(devices);
    std::map<std::string, std::vector<const Attached*>> byPort;
    for (const Attached& device : devices) byPort[device.port].push_back(&device);

    for (auto& [name, said] : m_unserved) {
        if (!byPort.count(name)) said.clear();
    }
    std::set<std::string> names;
    for (const auto& [name, port] : m_ports) names.insert(name);
    for (const auto& [name, onPort] : byPort) {
        if (m_rules.served.empty() || m_rules.served.count(name)) {
            names.insert(name);
            continue;
        }
        // Said once for each appearance, so the operator sees why it is left alone.
        for (const Attached* device : onPort) {
            if (m_unserved[name].insert(device->address).second) {
                NotTaken(*device, korvel::Outcome::NotServed,
                         "not served by this station (--device " + m_rules.servedText + ")");
            }
        }
    }

    for (const std::string& name : names) {
        if (!m_ports.count(name)) m_order.push_back(name);
        Port& port = m_ports[name];
        port.name = name;
        std::map<std::string, Attached> addresses;
        std::vector<const Attached*> arrivals;
        for (const Attached* device : byPort[name]) {
            addresses.emplace(device->address, *device);
            if (!port.present.count(device->address)) arrivals.push_back(device);
        }
        if (port.leftHere && std::none_of(byPort[name].begin(), byPort[name].end(), [&](const Attached* device) {
                return SameAppearance(*port.leftHere, *device);
            })) {
            // The board an earlier station left here is not here as it left it:
            // lifted since, or the transport cannot tell an appearance (say so).
            if (!byPort[name].empty() && byPort[name].front()->born.empty()) {
                m_actions.Say("port " + name +
                              ": an earlier station passed a board here, and nothing tells whether this is it, not "
                              "lifted since: written again");
            }
            Port empty;
            empty.name = name;
            port = empty;
            m_actions.Cleared(name);
        }
        bool left = false;
        for (const auto& [address, device] : port.present) left = left || !addresses.count(address);
        port.present = addresses;
        if (left) Left(port);
        for (const Attached* device : arrivals) {
            Arriving(*device);
            Arrived(port, *device, now);
        }
        Pending(name, port, now);
        if (port.waiting && !addresses.count(port.waiting->address)) {
            // It came and went while the port was busy: said, never silently lost.
            ++m_counts.seen;
            ++m_counts.notStarted;
            NotTaken(*port.waiting, korvel::Outcome::NotStarted, "not started: it left before its port was free");
            port.waiting.reset();
        }
    }
}

// What waits on time or on other processes rather than on the bus: an unread
// serial read again and given up on, a port another station or an earlier
// job holds, let go of. Run at each look, and by Timers between looks.
void StationCore::Pending(const std::string& name, Port& port, StationMillis now)
{
    if (port.unread && port.phase == Port::Phase::Returning) {
        // Read again at every look; a serial number that stays unread is no evidence of the board's return.
        const auto seen = port.present.find(port.unread->address);
        if (seen == port.present.end()) {
            // Back and lifted before its serial could be read: the board is
            // gone, and whatever comes next is a new arrival.
            const Attached back = *port.unread;
            port.unread.reset();
            m_actions.Note("port " + name + ": a board came back and was lifted before its serial number was read");
            BackFromRestart(port, back, now);
            port.serial = port.returnSerial.value_or("");
            Left(port);
        } else if (!seen->second.serialUnread) {
            port.unread.reset();
            Arriving(seen->second);
            Arrived(port, seen->second, now);
        } else if (now - port.since > m_rules.restartWaitMs) {
            port.unread.reset();
            m_actions.Say("port " + name + ": its serial number stays unread; taken as another board");
            Take(port, seen->second, now, true);
        }
    }
    if (port.elsewhere && port.phase == Port::Phase::Resting) {
        const Attached elsewhere = *port.elsewhere;
        if (!port.present.count(elsewhere.address)) {
            port.elsewhere.reset();  // it left: it was the other station's
        } else if (std::string why; Taking() && m_actions.ClaimPort(name, why) == StationActions::PortClaim::Taken) {
            m_actions.Say("port " + name + ": the other station let go of this port");
            port.claimed = true;
            Take(port, elsewhere, now);
        }
    }
    if (port.unclaimed && port.phase == Port::Phase::Resting) {
        const Attached unclaimed = *port.unclaimed;
        if (!port.present.count(unclaimed.address)) {
            port.unclaimed.reset();  // lifted: it was never this station's
        } else if (now >= port.claimAgainAt && Taking()) {
            Take(port, unclaimed, now);
        }
    }
    if (port.held && port.phase == Port::Phase::Resting) {
        const Attached held = *port.held;
        if (!port.present.count(held.address)) {
            port.held.reset();  // it left before its port was free: it never was this station's
        } else if (!m_actions.PortHeld(name)) {
            m_actions.Say("port " + name + ": the earlier job let go of its port");
            Take(port, held, now);
        }
    }
}

// Timed by its own appearance where the transport tells it, else by the look.
void StationCore::Arriving(const Attached& device)
{
    m_arrivedAt = device.appearedAt != 0 ? std::min<StationMillis>(device.appearedAt, m_seenAt) : m_seenAt;
}

void StationCore::Timers(StationMillis now)
{
    now = std::max(now, m_now);
    m_now = now;
    m_seenAt = now;
    m_arrivedAt = now;
    // Only the ports that wait for something: a line of many boards costs no more at each wake-up.
    for (auto& [name, port] : m_ports) {
        if (port.unread || port.elsewhere || port.held || port.unclaimed) Pending(name, port, now);
    }
}

void StationCore::Left(Port& port)
{
    switch (port.phase) {
    case Port::Phase::Working:
        // Leaving for a restart the job asked for is no news; leaving otherwise is.
        if (port.restartsOwed == 0) port.boardLeft = true;
        break;
    case Port::Phase::Resting:
        if (port.passed) m_actions.Cleared(port.name);
        port.phase = Port::Phase::Empty;
        port.left = port.serial;
        port.serial.clear();
        port.claimed = false;  // its board is gone: the port is anybody's again
        port.elsewhere.reset();
        port.shown.reset();  // lifted: the socket waits for the next board
        break;
    case Port::Phase::Empty:
    case Port::Phase::Returning: break;
    }
}

// One socket failing board after board is the socket's fault (a worn pin, a
// bad cable) more than the boards': said once it has failed this many in a row.
void StationCore::FailedInRow(const std::string& port, bool passed, bool interrupted)
{
    if (interrupted) return;  // the operator's doing, not the socket's
    int& row = m_failsInRow[port];
    if (passed) {
        row = 0;
        if (m_counts.alarms.erase(port) > 0) m_actions.Say("port " + port + ": passed again; its alarm is off");
        return;
    }
    ++row;
    if (m_rules.failureAlarm <= 0 || row < m_rules.failureAlarm || m_counts.alarms.count(port)) return;
    m_counts.alarms.insert(port);
    m_actions.Say("ALARM port " + port + ": " + std::to_string(row) +
                  " boards in a row failed here; check the socket or its cable");
}

// The port's board back from its job's last restart: said, with how long it took.
void StationCore::BackFromRestart(Port& port, const Attached& device, StationMillis now)
{
    const StationMillis waited = Since(std::min(m_arrivedAt, now), port.since);
    std::string line = "port " + device.port + " " + SerialText(device) + ": back from its restart";
    const bool late = waited > m_rules.restartWaitMs;
    if (late) {
        char text[160];
        std::snprintf(text, sizeof text,
                      " after %.1f s, later than the procedures wait; taken as the same board, which shows "
                      "the serial number it showed in its firmware",
                      static_cast<double>(waited) / 1000.0);
        line += text;
    }
    // Every passed board comes back; only a late return is news to the operator.
    if (late) {
        m_actions.Say(line);
    } else {
        m_actions.Note(line);
    }
    if (m_serialsUnique && port.passed && !device.serial.empty()) m_passed.insert(device.serial);
    port.phase = Port::Phase::Resting;
    port.serial = device.serial;
    port.restartsOwed = 0;
    if (port.inherited) {
        // An earlier station's board, back from the restart its passed job sent it into.
        port.inherited = false;
        ++m_counts.seen;
        ++m_counts.alreadyUpgraded;
        if (Taking()) ++m_dealtWith;
        m_actions.Say("port " + device.port + " " + SerialText(device) +
                      ": back from the restart an earlier station's passed job sent it into; already upgraded, not "
                      "written again");
    }
    if (port.passed) KeepResting(port, device);
}

void StationCore::KeepResting(const Port& port, const std::optional<Attached>& device)
{
    LeftBoard board;
    board.port = port.name;
    board.device = device;
    board.restartAt = port.restartAt.value_or(port.since);
    board.ownRestartMs = port.ownRestartMs.value_or(0);
    board.returnSerial = port.returnSerial;
    board.passedAt = port.passedAt;
    m_actions.Rests(board);
}

bool StationCore::SameAppearance(const Attached& a, const Attached& b)
{
    return !a.born.empty() && a.born == b.born && a.port == b.port;
}

void StationCore::Inherit(const LeftBoard& board)
{
    if (!m_rules.served.empty() && !m_rules.served.count(board.port)) return;
    if (!m_ports.count(board.port)) m_order.push_back(board.port);
    Port& port = m_ports[board.port];
    if (port.phase != Port::Phase::Empty) return;
    port.name = board.port;
    port.passed = true;
    port.passedAt = board.passedAt;
    port.returnSerial = board.returnSerial;
    port.restartAt = board.restartAt;
    if (board.ownRestartMs != 0) port.ownRestartMs = board.ownRestartMs;
    port.since = board.restartAt;
    port.shown = Tile::State::Passed;
    port.outcome = korvel::Outcome::AlreadyUpgraded;
    port.reason = "upgraded by an earlier station; lift it";
    port.shownSerial = board.returnSerial.value_or("");
    if (board.device) {
        port.phase = Port::Phase::Resting;
        port.leftHere = board.device;
        port.serial = board.device->serial;
    } else {
        port.phase = Port::Phase::Returning;
        port.inherited = true;
        port.restartsOwed = 1;
    }
}

void StationCore::Arrived(Port& port, const Attached& device, StationMillis now)
{
    switch (port.phase) {
    case Port::Phase::Working:
        if (port.restartsOwed > 0) {
            // Back from a restart its job asked for. The worker checks it
            // against what the board showed in the mode it comes back in.
            --port.restartsOwed;
            port.boardLeft = false;
            if (port.restartAt) {
                port.ownRestartMs = std::max(port.ownRestartMs.value_or(0), Since(m_arrivedAt, *port.restartAt));
            }
            // Back before its worker said more: if the job ends now, this was
            // its last restart's return, which no worker waits for.
            if (port.restartsOwed == 0) {
                port.returnedEarly = device;
                port.returnedEarlyAt = m_arrivedAt;
            }
            return;
        }
        // Another board where the job's board was: that board has left for
        // good and its job cannot end well; it ends now, so the new board
        // need not wait out the job's time-outs.
        port.waiting = device;
        if (port.replacedBy.empty()) {
            port.replacedBy = SerialText(device.serial);
            m_actions.Kill(port.board);
        }
        return;
    case Port::Phase::Returning: {
        // Not judged by serial where the line says serials change, or where
        // this very board showed another serial after its own job's restart.
        // A return nothing watched (an earlier station's board) is proved by
        // its serial only where serials are each board's own.
        const bool judged =
            port.returnSerial && !m_serialsChange && !port.changesSerial && (!port.inherited || m_serialsUnique);
        if (judged && device.serialUnread) {
            // Back, but its serial number could not be read yet: said, and
            // judged at the look that reads it.
            if (!port.unread) {
                m_actions.Say("port " + device.port +
                              ": a board is back, its serial number not yet read; it is told "
                              "apart once it is");
            }
            port.unread = device;
            return;
        }
        if (judged && device.serial != *port.returnSerial && port.tentative && !LaterThanItsRestarts(port)) {
            // Written once more already because its serial had changed, and
            // changed again, back in the time its own restarts took: the same
            // board, whose serial is new at each power-up. A board put in the
            // place of one lifted in its restart comes later than that.
            m_actions.Say("port " + port.name + " " + SerialText(device.serial) +
                          ": came back with another serial number again (" + SerialText(*port.returnSerial) +
                          " in its firmware), as soon as its own restarts took: taken as the board written again "
                          "here, whose serial changes at each power-up" +
                          kChangedAdvice);
            BackFromRestart(port, device, now);
            return;
        }
        if (judged && device.serial != *port.returnSerial) {
            // Another board, or this one with a serial new at each power-up:
            // the station cannot tell, so it writes, and says what would tell.
            m_actions.Say("port " + port.name + " " + SerialText(device.serial) +
                          ": not the board that restarted here (" + SerialText(*port.returnSerial) +
                          " in its firmware); taken as another board" + (m_serialsUnique ? "" : kChangedAdvice));
            Take(port, device, now, true);
            return;
        }
        if (port.retakeRefused && Taking()) {
            RetakeRefused(port, device, now);
            return;
        }
        if (port.notBack && !port.failedRetook) {
            // Its job ended because it did not come back from a restart: now
            // it is back (plugged in again, as the FAIL line says, or late),
            // and it gets another job, once.
            m_actions.Say("port " + device.port + " " + SerialText(device.serial) +
                          ": back after its job gave up waiting for it; upgrading it again");
            Take(port, device, now, false, true);
            return;
        }
        // The serial the board showed in its firmware, shown again, is its
        // return however late (a busy computer hears of a restart seconds
        // late). Without one, time is the only evidence: later than the
        // board's own restarts say, another board put in the place of one
        // lifted in its restart is the more likely, and the station writes it
        // rather than let it go unwritten.
        if (!port.notBack && !(judged && !device.serial.empty()) && LaterThanItsRestarts(port)) {
            char text[400];
            std::snprintf(text, sizeof text,
                          ": came %.1f s after its board's last restart, later than its restarts took (%s); its "
                          "serial number cannot tell it from another board put in its place: taken as another board "
                          "and written",
                          static_cast<double>(Since(m_arrivedAt, port.restartAt.value_or(port.since))) / 1000.0,
                          port.ownRestartMs ? (std::to_string(*port.ownRestartMs) + " ms in its job").c_str()
                                            : "longer than the procedures wait");
            m_actions.Say("port " + device.port + " " + SerialText(device.serial) + text);
            Take(port, device, now, false, false, "a board back later than its restarts, or another board");
            return;
        }
        BackFromRestart(port, device, now);
        return;
    }
    case Port::Phase::Resting:
        if (port.leftHere && SameAppearance(*port.leftHere, device)) {
            // Still as an earlier station on this computer left it, after its job passed.
            port.leftHere.reset();
            ++m_counts.seen;
            ++m_counts.alreadyUpgraded;
            if (Taking()) ++m_dealtWith;
            NotTaken(device, korvel::Outcome::AlreadyUpgraded,
                     "upgraded by an earlier station on this computer" +
                         (port.passedAt.empty() ? std::string() : " at " + port.passedAt) +
                         " and not lifted since; not written again (lift it and seat it again to write it)");
            return;
        }
        // The board that rested here has gone (at another address, or
        // re-plugged between two looks): whatever comes is a new arrival.
        Take(port, device, now);
        return;
    case Port::Phase::Empty:
        if (SerialsIdentify(device.serial) && device.serial == port.left && m_passed.count(device.serial)) {
            // The board that passed here, back with no other board between (put
            // back, or a look that missed it for a moment): no new arrival.
            m_actions.Say("port " + device.port + " " + SerialText(device.serial) +
                          ": back on its port; already upgraded, not written again");
            port.phase = Port::Phase::Resting;
            port.serial = device.serial;
            port.left.clear();
            return;
        }
        Take(port, device, now);
        return;
    }
}

void StationCore::RetakeRefused(Port& port, const Attached& device, StationMillis now)
{
    m_actions.Say("port " + port.name +
                  ": its job was refused after restarting its board, and no serial number tells the board there "
                  "now from another put in its place: upgrading it once more");
    Take(port, device, now, false, true, "a board its job restarted, or another put in its place");
}

void StationCore::Take(Port& port, const Attached& device, StationMillis now, bool changed, bool retake,
                       const std::string& ambiguity)
{
    if (port.passed) m_actions.Cleared(port.name);  // what rested here is not here
    Port fresh;
    fresh.name = port.name;
    fresh.present = port.present;
    fresh.failedRetook = retake;
    fresh.claimed = port.claimed;
    port = fresh;
    port.serial = device.serial;
    port.phase = Port::Phase::Resting;
    if (!m_rules.servedSerials.empty() && !m_rules.servedSerials.count(device.serial)) {
        // Left alone, and said once: while it stays, the port rests with it.
        NotTaken(device, korvel::Outcome::NotServed,
                 std::string(device.serial.empty() ? "not served: its serial number could not be read"
                                                   : "not served by this station") +
                     " (--serial " + m_rules.servedSerialsText + ")");
        return;
    }
    if (Taking() && !port.claimed) {
        std::string why;
        const StationActions::PortClaim claim = m_actions.ClaimPort(port.name, why);
        if (claim == StationActions::PortClaim::Failed) {
            // Neither this station's nor known to be another's: said, and not written.
            ++m_counts.seen;
            ++m_counts.notStarted;
            NotTaken(device, korvel::Outcome::NotStarted,
                     "not started: this station cannot claim the port (" + why + ")");
            return;
        }
        if (claim == StationActions::PortClaim::Elsewhere) {
            // Not this station's board: no job, no record, a line once.
            port.elsewhere = device;
            if (m_elsewhereSaid.insert(port.name).second) {
                m_actions.Say("port " + device.port + " " + SerialText(device.serial) +
                              ": another station on this computer serves this port; left to it");
            }
            return;
        }
        port.claimed = true;
        m_elsewhereSaid.erase(port.name);
    }
    if (Taking() && m_actions.PortHeld(port.name)) {
        // A worker of an earlier station (killed, its workers left running)
        // still writes here: no second job on its board while it does.
        port.held = device;
        m_actions.Say("port " + device.port + " " + SerialText(device.serial) +
                      ": a job of an earlier station still holds this port; the board is taken once it lets go");
        return;
    }
    const bool passedHere =
        m_passed.count(device.serial) || (!m_rules.again && m_rules.passedBefore.count(device.serial));
    std::string claimAmbiguity;
    if (Taking() && SerialsIdentify(device.serial) && !passedHere) {
        // The line's word before this station's: claimed before the first block.
        using Claim = StationActions::SerialClaim::State;
        const StationActions::SerialClaim claim = m_actions.ClaimSerial(device.serial);
        if (claim.state == Claim::Passed) {
            ++m_counts.seen;
            ++m_counts.alreadyUpgraded;
            ++m_dealtWith;
            port.shown = Tile::State::Passed;
            port.outcome = korvel::Outcome::AlreadyUpgraded;
            port.reason = "already upgraded at " + claim.station + "; not written again";
            port.shownSerial = device.serial;
            NotTaken(device, korvel::Outcome::AlreadyUpgraded,
                     "already upgraded at " + claim.station + " (" + claim.at + "); not written again");
            return;
        }
        if (claim.state == Claim::Elsewhere || claim.state == Claim::Unknown) {
            port.unclaimed = device;
            port.claimAgainAt = now + kClaimAgainMs;
            port.unclaimedBy = claim.state == Claim::Elsewhere ? claim.station : "";
            port.unclaimedWhy = claim.state == Claim::Elsewhere
                                    ? "being written at " + claim.station + "; left to it"
                                    : "not written: the line's ledger cannot be asked for its serial number (" +
                                          claim.why + "); written once it can";
            if (m_unclaimedSaid.insert(port.name + '\n' + device.serial + '\n' + port.unclaimedWhy).second) {
                m_actions.Say("port " + device.port + " " + SerialText(device.serial) + ": " + port.unclaimedWhy);
            }
            return;
        }
        if (claim.state == Claim::Unchecked) {
            claimAmbiguity = "its serial number could not be claimed in the line's ledger (" + claim.why +
                             "): written on, and checked for a double write once the ledger is back";
            m_actions.Say("port " + device.port + " " + SerialText(device.serial) + ": " + claimAmbiguity);
        }
        port.serialClaimed = claim.state == Claim::Claimed;
    }
    ++m_counts.seen;
    if (SerialsIdentify(device.serial) && passedHere) {
        ++m_counts.alreadyUpgraded;
        if (Taking()) ++m_dealtWith;
        port.shown = Tile::State::Passed;
        port.outcome = korvel::Outcome::AlreadyUpgraded;
        port.reason = "already upgraded; not written again";
        port.shownSerial = device.serial;
        NotTaken(device, korvel::Outcome::AlreadyUpgraded,
                 m_passed.count(device.serial)
                     ? "already upgraded by this station; not written again"
                     : "already upgraded with this package (the record log says so); not written again "
                       "(--again writes it)");
        return;
    }
    if (!Taking()) {
        ++m_counts.notStarted;
        NotTaken(device, korvel::Outcome::NotStarted,
                 m_presses > 0 ? "not started: the station is ending" : "not started: --max-devices boards were taken");
        return;
    }
    ++m_dealtWith;
    if (!m_firstBoard) m_firstBoard = now;
    const int board = ++m_taken;
    const int attempt = SerialsIdentify(device.serial) ? ++m_attempts[device.serial] : (retake ? 2 : 1);
    m_actions.Say("port " + device.port + " " + SerialText(device.serial) + ": upgrading" +
                  (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : ""));
    // Under unique serials a serial seen once is that board: its worker judges every return by it.
    const bool tentative = changed && !m_serialsChange && !m_serialsUnique;
    const std::string said = claimAmbiguity.empty() ? ambiguity
                             : ambiguity.empty()    ? claimAmbiguity
                                                    : ambiguity + "; " + claimAmbiguity;
    if (!m_actions.Launch(board, device, attempt, m_serialsChange || tentative, said)) {
        if (port.serialClaimed) m_actions.ReleaseSerial(device.serial);
        port.serialClaimed = false;
        ++m_counts.failed;
        m_counts.failedBoards.push_back(device.port + " " + SerialText(device.serial) + " (" +
                                        korvel::Name(korvel::Outcome::WorkerFailed) + ")");
        m_actions.Say("FAIL port " + device.port + " " + SerialText(device.serial) +
                      ": the worker could not be started; next: " + korvel::Row(korvel::Outcome::WorkerFailed).nextEn);
        m_actions.Keep(OwnRecord(device.port, device.serial, korvel::Name(korvel::Outcome::WorkerFailed),
                                 "the worker could not be started", 0));
        return;
    }
    port.phase = Port::Phase::Working;
    port.board = board;
    port.since = now;
    port.tentative = tentative;
}

void StationCore::Progress(int board, std::uint32_t bytes)
{
    if (Port* port = PortOf(board)) {
        port->bytes = bytes;
        port->returnedEarly.reset();  // the worker went on with the board it came back as
    }
}

void StationCore::RestartSent(int board, std::optional<StationMillis> at)
{
    if (Port* port = PortOf(board)) {
        ++port->restartsOwed;
        port->restarted = true;
        port->returnedEarly.reset();
        port->restartAt = at.value_or(m_now);
    }
}

bool StationCore::LaterThanItsRestarts(const Port& port) const
{
    const StationMillis took = Since(m_arrivedAt, port.restartAt.value_or(port.since));
    // A board not seen restarting in its job: the procedures' own wait.
    if (!port.ownRestartMs) return took > m_rules.restartWaitMs;
    const StationMillis own = *port.ownRestartMs;
    return took > std::max(3 * own, own + kRestartSlackMs);
}

void StationCore::RestartNotSent(int board)
{
    if (Port* port = PortOf(board); port && port->restartsOwed > 0) --port->restartsOwed;
}

void StationCore::Ended(int board, StationMillis now, int exitCode, const std::optional<nlohmann::json>& written,
                        const std::string& lastWords)
{
    now = std::max(now, m_now);
    m_now = now;
    Port* found = PortOf(board);
    if (found == nullptr) return;
    Port& port = *found;
    // Its record is kept (the worker's, or the station's below) before the claim goes.
    const bool release = std::exchange(port.serialClaimed, false);
    nlohmann::json record;
    if (written && written->is_object()) {
        record = *written;
    } else {
        // The worker wrote none: the station says what it knows, from what the worker reported.
        record =
            port.replacedBy.empty()
                ? OwnRecord(port.name, port.serial, korvel::Name(korvel::Outcome::WorkerFailed),
                            "the worker ended without a result", port.bytes)
                : OwnRecord(port.name, port.serial, korvel::Name(korvel::Outcome::DeviceGone),
                            "the device went away: another board (" + port.replacedBy + ") is on its port", port.bytes);
        record["exitCode"] = exitCode < 0 ? nlohmann::json() : nlohmann::json(exitCode);
        if (!lastWords.empty()) record["workerSaid"] = lastWords;
        record["seconds"] = RoundSeconds(static_cast<double>(now - port.since) / 1000.0);
        m_actions.Keep(record);
    }
    if (release) m_actions.ReleaseSerial(port.serial);
    const std::string outcome = record["outcome"].value("name", "");
    // Read as the outcome table's row; a name no row has is a worker's fault.
    const korvel::OutcomeRow* named = korvel::RowNamed(outcome);
    const korvel::Outcome result = named ? named->outcome : korvel::Outcome::WorkerFailed;
    // The board took its image, but the log does not hold its record: the
    // board passed, and the run must still say what was lost.
    const std::string lost = record.value("recordLost", "");
    const bool ok =
        (exitCode == 0 || (!lost.empty() && exitCode == korvel::kExitCantCreate)) && result == korvel::Outcome::Success;
    if (ok) {
        ++m_counts.passed;
        // Kept only where it can say "already upgraded": a station that runs
        // for days keeps nothing a board otherwise.
        if (m_serialsUnique && !port.serial.empty()) m_passed.insert(port.serial);
        if (const auto it = record.find("firmwareSerial"); m_serialsUnique && it != record.end() && it->is_string()) {
            m_passed.insert(it->get<std::string>());
        }
    } else {
        ++m_counts.failed;
    }
    const bool interrupted = result == korvel::Outcome::Interrupted;
    if (interrupted) ++m_counts.interrupted;
    FailedInRow(port.name, ok, interrupted);
    port.shown = ok ? Tile::State::Passed : Tile::State::Failed;
    port.outcome = result;
    port.reason = record["outcome"].value("text", "");
    port.detail = record.value("detail", "");
    port.detailZh = record.value("detailZh", "");
    port.shownSerial = port.serial;
    m_lastBoard = record.value("time", "");
    if (!ok) {
        m_lastFailures.push_front(
            {port.name, port.serial, m_lastBoard, result, port.reason, port.detail, port.detailZh});
        if (m_lastFailures.size() > StationView::kLastFailures) m_lastFailures.pop_back();
    }

    // The bytes once: a failure's own account already says how many were written.
    char figures[80];
    if (!ok && !port.detail.empty()) {
        std::snprintf(figures, sizeof figures, "  %.1f s", record.value("seconds", 0.0));
    } else {
        std::snprintf(figures, sizeof figures, "  %.1f s  %u bytes", record.value("seconds", 0.0),
                      record.value("bytesAcknowledged", port.bytes));
    }
    const std::string who = "port " + port.name + " " + SerialText(port.serial);
    if (!lost.empty()) {
        ++m_counts.recordsLost;
        m_counts.lostRecords.push_back(port.name + " " + SerialText(port.serial));
    }
    if (ok) {
        m_actions.Say("PASS " + who + figures + (lost.empty() ? "" : "; its record was lost (" + lost + ")"));
    } else {
        // What failed, where, and what the operator does about it.
        // The single run's words: what the failure is about where the worker
        // could say it (the block and the device's answer, the file's line).
        std::string line = "FAIL " + who + ": " + record["outcome"].value("text", "failed");
        if (!port.detail.empty()) {
            line += ": " + port.detail;
        } else if (record.contains("failedBlock") && record["failedBlock"].is_number()) {
            line += " (block " + std::to_string(record["failedBlock"].get<long long>()) + " at " +
                    record.value("failedAddress", "?") + ")";
        }
        line += figures;
        if (record.contains("workerSaid")) line += "; it said: " + record.value("workerSaid", "");
        if (!lost.empty()) line += "; its record was lost (" + lost + ")";
        if (named) line += "; next: " + std::string(named->nextEn);
        m_actions.Say(line);
        m_counts.failedBoards.push_back(port.name + " " + SerialText(port.serial) + " (" + outcome + ")");
    }

    // What the board showed in its firmware, which its return must show; a
    // job that did not judge by serials learns here whether they changed.
    port.returnSerial.reset();
    if (const auto it = record.find("firmwareSerial"); it != record.end()) {
        port.returnSerial = it->is_string() ? it->get<std::string>() : std::string();
    }
    // This board showed another serial after its job's own restart: its own
    // serial says nothing of its return (the batch's others are judged as before).
    port.changesSerial = port.tentative && record.value("serialChanged", false);
    // The worker would not take the board now on its port for its own: that one gets a job of its own.
    std::optional<Attached> waiting = port.waiting;
    bool changed = false;
    if (!waiting && record.contains("otherBoard") && !port.present.empty()) {
        waiting = port.present.rbegin()->second;
        changed = true;
        m_actions.Say("port " + port.name + " " + SerialText(waiting->serial) +
                      ": not the board its job restarted; taken as another board" +
                      (m_serialsChange || m_serialsUnique ? "" : kChangedAdvice));
    }
    port.waiting.reset();
    port.passed = ok;
    port.notBack = result == korvel::Outcome::DeviceDidNotReturn;
    // A board restarted by its job comes back to a port that expects it; one
    // that was not (a refused block) is still there, and the next arrival is another.
    port.phase = port.restartsOwed > 0 ? Port::Phase::Returning
                 : port.boardLeft      ? Port::Phase::Empty
                                       : Port::Phase::Resting;
    if (port.phase == Port::Phase::Empty) port.claimed = false;
    port.since = now;
    port.passedAt = record.value("time", "");
    // A passed job's last restart is the reset into the firmware that ends
    // it, which its worker never waits for. Its board came back before the
    // worker's end was heard (a busy computer): that return is judged now,
    // against what the record says, as any return is.
    if (const std::optional<Attached> early = std::exchange(port.returnedEarly, std::nullopt);
        ok && early && !waiting && port.phase == Port::Phase::Resting && port.present.count(early->address)) {
        port.phase = Port::Phase::Returning;
        port.restartsOwed = 1;
        port.since = port.restartAt.value_or(now);
        const StationMillis arrived = m_arrivedAt;
        m_arrivedAt = port.returnedEarlyAt;
        Arrived(port, *early, now);
        m_arrivedAt = arrived;
        return;
    }
    if (ok && port.phase != Port::Phase::Empty) {
        KeepResting(port, port.phase == Port::Phase::Resting && !port.present.empty()
                              ? std::optional<Attached>(port.present.rbegin()->second)
                              : std::nullopt);
    }
    // Refused after its own restart, on a line whose serials cannot tell the
    // board there now from another put in its place in that restart (whose
    // module went nowhere): it gets one more job rather than none, now or
    // once it is back from the reset its job sent it after the refusal.
    const bool refused = result == korvel::Outcome::BlockRefused || result == korvel::Outcome::NotInLoader ||
                         result == korvel::Outcome::FinishRefused;
    const bool serialsTell = !m_serialsChange && port.returnSerial && !port.returnSerial->empty();
    port.retakeRefused = !waiting && refused && port.restarted && !port.failedRetook && !serialsTell;
    if (port.retakeRefused && port.phase == Port::Phase::Resting && !port.present.empty() && Taking()) {
        RetakeRefused(port, port.present.rbegin()->second, now);
        return;
    }
    if (waiting) Take(port, *waiting, now, changed);
}

void StationCore::Interrupts(int presses)
{
    if (presses <= m_presses) return;
    const bool first = m_presses == 0;
    m_presses = presses;
    std::string running;
    std::vector<int> boards;
    for (const auto& [name, port] : m_ports) {
        if (port.phase != Port::Phase::Working) continue;
        running += (boards.empty() ? "" : ", ") + name;
        boards.push_back(port.board);
    }
    if (first) {
        m_actions.Say(boards.empty() ? "station: Ctrl-C: no new board is taken; nothing is being written"
                                     : "station: Ctrl-C: no new board is taken; " + std::to_string(boards.size()) +
                                           " still being written (" + running + "); " + m_rules.secondCtrlC);
    }
    if (presses >= 2 && !boards.empty() && m_rules.secondStops) {
        for (const int board : boards) m_actions.AskToStop(board);
        m_actions.Say("station: stopping " + running + " between blocks");
    }
}

}  // namespace station
