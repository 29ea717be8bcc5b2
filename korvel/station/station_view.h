// What a station shows, as data: a tile for each port, the batch's figures,
// the last failures. The terminal's live block and a window read the same.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "upgrade/outcome.h"

namespace station {

struct Tile {
    enum class State {
        Waiting,  // no board, or one not this station's
        Working,  // a job on the board
        Passed,   // the last board passed; stays until it is lifted
        Failed,   // the last board failed; stays until it is lifted
    } state = State::Waiting;
    std::string port;
    std::string name;    // the job's name for the port; "" where it gives none
    std::string serial;  // of the board on it, or of the last one
    // Working: what the job does ("writing block 3 of 512") and how far it is.
    std::string doing;
    std::uint32_t bytes = 0;
    std::uint32_t total = 0;
    // Passed, Failed: the outcome, its reason and the next step in a few words.
    korvel::Outcome outcome = korvel::Outcome::Success;
    std::string reason;
    std::string next;
    std::string detail;    // what the failure is about (the block, the device's answer, the file's line); "" where the
                           // reason says all
    std::string detailZh;  // the same in Chinese
    bool alarm = false;    // its last boards all failed: check the socket or its cable
    // Waiting with a board the line's ledger did not give this station: the
    // station that writes it now, or the ledger out of reach.
    std::string heldBy;
    bool ledgerAway = false;
};

struct Failure {
    std::string port;
    std::string serial;
    std::string time;  // UTC, as the record has it
    korvel::Outcome outcome = korvel::Outcome::Success;
    std::string reason;
    std::string detail;
    std::string detailZh;
};

struct StationView {
    std::vector<Tile> tiles;  // the served ports in the fixture's order, then others as they came
    int seen = 0;
    int passed = 0;
    int failed = 0;
    int working = 0;
    int waiting = 0;                   // boards waiting for their port
    double yield = 0;                  // passed of passed and failed, 0..1; 0 before any board ended
    double boardsPerHour = 0;          // ended boards per hour since the first board came
    std::string lastBoard;             // UTC time the last board ended; "" before any
    std::deque<Failure> lastFailures;  // newest first, at most kLastFailures
    // The line's ledger as the station sees it.
    struct Ledger {
        bool used = false;       // the station has one
        bool connected = false;  // and reaches it
        bool refused = false;    // it takes no records now (rights, a table gone): `why`
        std::string since;       // unreachable since (UTC)
        std::string why;
        std::size_t waiting = 0;  // records in the journal not yet in the ledger
    } ledger;
    static constexpr std::size_t kLastFailures = 10;
};

// The view as JSON, for whoever watches a station from outside (a test, a
// line's dashboard): states and outcomes by their names.
nlohmann::json ViewJson(const StationView& view);

// The ledger's state in a few words ("" without one): "ledger connected",
// "ledger unreachable since 12:01:02; 3 records waiting".
std::string LedgerText(const StationView& view, bool chinese);

// A line for a terminal `columns` wide: broken between words, each further
// part indented; a word longer than the width stays whole. Columns are the
// terminal's: a Chinese character takes two. 0 or too narrow a width leaves the line as it is.
std::string Wrap(const std::string& line, int columns);

}  // namespace station
