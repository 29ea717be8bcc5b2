// A station's worker: how the station starts it (its arguments) and what it
// tells the station, a line each on its standard output, and how the
// station reads it back. Both sides use this header.
//   progress BYTES   bytes acknowledged so far, both procedures together
//   restart [MS]     the board is about to restart (a reset request goes out),
//                    at MS on the system's steady clock, which the station shares
//   no restart       the reset just announced did not go out
//   record JSON      the job's record, once, at its end
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station::worker {

inline constexpr char kCommand[] = "device-job";
inline constexpr char kPackage[] = "--package";
inline constexpr char kHex[] = "--hex";  // given: the debug module after the firmware
inline constexpr char kSerial[] = "--serial";
inline constexpr char kAttempt[] = "--attempt";
inline constexpr char kSerialsChange[] = "--serials-change";
inline constexpr char kBatch[] = "--batch";          // a JSON file: the fields every record of the batch carries
inline constexpr char kAmbiguity[] = "--ambiguity";  // why the station could not tell this board from its port's last

struct Job {
    std::string port;
    std::string package;  // the station's own copy
    std::string hex;      // "": no debug module
    std::string serial;   // "": the board has none
    int attempt = 1;
    std::string records;  // the record file the worker appends to; "": none
    bool trace = false;
    bool serialsChange = false;  // the batch's serial numbers change at each power-up
    std::string batch;           // the batch's fields for the records; "": none
    // What the station could not tell when it took the board (a return or a
    // newcomer), for the record; "": nothing.
    std::string ambiguity;
};

inline std::vector<std::string> Arguments(const Job& job)
{
    std::vector<std::string> args = {
        kCommand, "--device", job.port, kPackage, job.package, kAttempt, std::to_string(job.attempt)};
    if (!job.records.empty()) args.insert(args.end(), {"--json", job.records});
    if (!job.serial.empty()) args.insert(args.end(), {kSerial, job.serial});
    if (!job.hex.empty()) args.insert(args.end(), {kHex, job.hex});
    if (job.trace) args.push_back("--trace");
    if (job.serialsChange) args.push_back(kSerialsChange);
    if (!job.batch.empty()) args.insert(args.end(), {kBatch, job.batch});
    if (!job.ambiguity.empty()) args.insert(args.end(), {kAmbiguity, job.ambiguity});
    return args;
}

// A claim's name (plat::Claim), one a port.
inline std::string ClaimName(const char* prefix, const std::string& port)
{
    std::string name = prefix;
    for (const char c : port) {
        const bool plain =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        name += plain ? c : '_';
    }
    return name;
}

// The claim a worker holds for the whole of its job: a station, this one or
// a later one, starts no job on that port while it is held.
inline std::string PortClaimName(const std::string& port) { return ClaimName("port-", port); }

// The claim a station holds while it serves a port (from taking a board
// there until the port is empty again): another station on the same
// computer leaves that port alone meanwhile.
inline std::string StationPortClaimName(const std::string& port) { return ClaimName("station-port-", port); }

inline constexpr char kProgress[] = "progress ";
inline constexpr char kRestart[] = "restart";
inline constexpr char kNoRestart[] = "no restart";
inline constexpr char kRecord[] = "record ";

inline std::string ProgressLine(std::uint32_t bytes) { return kProgress + std::to_string(bytes); }
inline std::string RestartLine(std::uint64_t atMs) { return std::string(kRestart) + " " + std::to_string(atMs); }
inline std::string RecordLine(const nlohmann::json& record) { return kRecord + record.dump(); }

// One line as the station reads it.
struct Line {
    enum class Kind { Progress, Restart, NoRestart, Record, Other } kind = Kind::Other;
    std::uint32_t bytes = 0;
    std::optional<std::uint64_t> at;  // Restart: when the worker sent it
    nlohmann::json record;
};

inline Line Parse(const std::string& text)
{
    Line line;
    if (text.rfind(kProgress, 0) == 0) {
        unsigned long bytes = 0;
        if (std::sscanf(text.c_str() + sizeof kProgress - 1, "%lu", &bytes) == 1) {
            line.kind = Line::Kind::Progress;
            line.bytes = static_cast<std::uint32_t>(bytes);
        }
    } else if (text == kRestart) {
        line.kind = Line::Kind::Restart;
    } else if (text.rfind(std::string(kRestart) + " ", 0) == 0) {
        unsigned long long at = 0;
        char extra = 0;
        line.kind = Line::Kind::Restart;
        if (std::sscanf(text.c_str() + sizeof kRestart, "%llu%c", &at, &extra) == 1) line.at = at;
    } else if (text == kNoRestart) {
        line.kind = Line::Kind::NoRestart;
    } else if (text.rfind(kRecord, 0) == 0) {
        line.record = nlohmann::json::parse(text.substr(sizeof kRecord - 1), nullptr, false);
        if (line.record.is_object()) line.kind = Line::Kind::Record;
    }
    return line;
}

}  // namespace station::worker
