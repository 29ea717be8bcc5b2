// Machine-readable records (--json LOG): one JSON object a line per device or
// file, appended, so that a production line keeps one file for all its runs.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "upgrade/procedures.h"

namespace cli {

// A procedure's result as a record: time (UTC, ISO 8601), port, procedure,
// outcome (name and text), exit code, seconds, bytes acknowledged, the failed
// block and address, the mode word, the SHA-256 of what was sent.
nlohmann::json ResultRecord(const std::string& port, const std::string& procedure,
                            const korvel::ProcedureResult& result, int exitCode, double seconds);

// Seconds to the millisecond, as records carry them.
double RoundSeconds(double seconds);

// The time now, as "2026-12-16T02:40:11Z".
std::string UtcNow();

// Appends `record` as one line to `path` ("-": standard output); false when it cannot.
bool AppendRecord(const std::string& path, const nlohmann::json& record);

}  // namespace cli
