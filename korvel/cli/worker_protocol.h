// What a station's worker tells the station, a line each on its standard
// output, and how the station reads it back: both sides use this header.
//   progress BYTES   bytes acknowledged so far, both procedures together
//   restart          the board is about to restart (a reset request goes out)
//   record JSON      the job's record, once, at its end
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cli::worker {

inline constexpr char kProgress[] = "progress ";
inline constexpr char kRestart[] = "restart";
inline constexpr char kRecord[] = "record ";

inline std::string ProgressLine(std::uint32_t bytes) { return kProgress + std::to_string(bytes); }
inline std::string RecordLine(const nlohmann::json& record) { return kRecord + record.dump(); }

// One line as the station reads it.
struct Line {
    enum class Kind { Progress, Restart, Record, Other } kind = Kind::Other;
    std::uint32_t bytes = 0;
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
    } else if (text.rfind(kRecord, 0) == 0) {
        line.record = nlohmann::json::parse(text.substr(sizeof kRecord - 1), nullptr, false);
        if (line.record.is_object()) line.kind = Line::Kind::Record;
    }
    return line;
}

}  // namespace cli::worker
