// Machine-readable records (--json LOG): one JSON object a line per device or
// file, appended, so that a production line keeps one file for all its runs.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "upgrade/procedures.h"

namespace station {

// A procedure's result as a record: time (UTC, ISO 8601), port, procedure,
// outcome (name and text), exit code, seconds, bytes acknowledged, the failed
// block and address, the mode word, the SHA-256 of what was sent.
// The serial number is null where the device has none (or none was reached).
nlohmann::json ResultRecord(const std::string& port, const std::string& serial, const std::string& procedure,
                            const korvel::ProcedureResult& result, int exitCode, double seconds);

// A record's id, unique across the line: 128 random bits in hex.
std::string NewRecordId();

// A serial number as records carry it: null where there is none.
nlohmann::json SerialField(const std::string& serial);

// Seconds to the tenth, as records and the console both show them.
double RoundSeconds(double seconds);

// The time now, as "2026-12-16T02:40:11Z", from a 64-bit clock on every platform.
std::string UtcNow();
// Seconds since 1970 (UTC) in that form; right past 2038 and before 1970 too.
std::string FormatUtc(std::int64_t seconds);

// The record as one line of JSON. Strings that are not valid UTF-8 (a file
// name or a port given in another encoding) keep their valid parts; each byte
// that is not UTF-8 is written as the six characters \xNN, so the line is
// always valid JSON and nothing is lost.
std::string RecordLine(const nlohmann::json& record);

// The record file of a run (--json LOG), opened before any device is touched
// so that a run never ends with its record lost.
class RecordLog {
public:
    RecordLog() = default;
    ~RecordLog();
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // "" keeps no records; "-" is standard output, which then carries the
    // records alone (the program's own lines go to standard error). Never blocks: a FIFO
    // without a reader, a missing folder or a file that takes no bytes
    // (/dev/full) is refused here, with the reason in `why`; so is a symbolic
    // link, whose target may be anybody's file.
    bool Open(const std::string& path, std::string& why);
    bool enabled() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    // Appends one line in one write; false, with the reason, when it was not written whole.
    bool Append(const nlohmann::json& record, std::string& why);
    // Whether the log is the very file `path` names (another name for it too):
    // records must never go into a package, a module or a job file.
    bool SameFileAs(const std::string& path) const;

private:
    // Whether the file ends in a line cut short.
    bool TornTail() const;

    std::string m_path;
    int m_fd = -1;
    int m_tailFd = -1;  // the same file, read-only; -1 unless it is a regular file
};

}  // namespace station
