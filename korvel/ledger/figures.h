// A line's figures from its records, computed once for every reader: the
// supervisor's page (records from the ledger) and `korvel-cli report`
// (records from files): yield and first-pass yield per station and socket,
// results per hour, boards per hour, failures by reason (Pareto order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ledger {

// One board's result, as a record says it.
struct Result {
    std::string id;
    std::string station;
    std::string socket;  // the job's name for the port, else the port
    std::string board;   // its serial number as it rests (in its firmware); "": none
    std::string outcome;
    std::string text;  // the outcome's words
    std::string time;  // UTC, as the record has it
};

// The result a record is; none for a record that is no board's result: a
// board not started, not served or already upgraded, one the operator
// stopped, a file's check, a line that is no record. `station` names the
// station where the record does not.
std::optional<Result> ResultOf(const nlohmann::json& record, const std::string& station);

struct Group {
    std::string station;
    std::string socket;  // "" for a station's own row
    int results = 0;
    int passed = 0;
    int failed = 0;
    int boards = 0;       // boards whose first result on the line was here
    int firstPassed = 0;  // of those, the ones that passed at once
};

struct Figures {
    Group line;                                        // every result of the line
    std::vector<Group> stations;                       // by station, in name order
    std::vector<Group> sockets;                        // by station and socket
    std::vector<std::pair<std::string, int>> reasons;  // failures by outcome, most first
    std::vector<std::pair<std::string, int>> hours;    // "2027-01-04T10": results ended in that hour, in order
    std::string first;                                 // the first and last result's time
    std::string last;
    double boardsPerHour = 0;  // 0 with fewer than two results
};

// `results` in the order they were written. A board is its serial number
// where it has one (a board without one is each of its results).
Figures Compute(const std::vector<Result>& results);

// Yield and first-pass yield, 0..1 (0 without results).
double PassYield(const Group& group);
double FirstPassYield(const Group& group);

nlohmann::json FiguresJson(const Figures& figures);
// The figures as CSV: one table after another, each with its heading row.
std::string FiguresCsv(const Figures& figures);
// A field for a CSV file: quoted where needed, and never read as a formula
// by a spreadsheet (a leading = + - @ gets a ').
std::string CsvField(const std::string& text);

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ"; none for another text.
std::optional<std::int64_t> ParseUtc(const std::string& text);

}  // namespace ledger
