// Records as the ledger takes them: a journal line becomes one row of an
// upload, with the columns the line's figures and claims are asked by.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ledger {

// No record of ours is longer; a longer line is no record.
inline constexpr std::size_t kLongestLine = 256 * 1024;

struct UploadRow {
    std::string id;
    std::string json;  // the row for the upload statement
};

// The row for one journal line, or none where the line is no record (not
// JSON, no outcome). A line without an `id` (written before records had
// one) gets one from its text and how often that same text came before, so
// each upload of the same journal gives it the same id.
std::optional<UploadRow> RowOf(const std::string& line, const std::string& station,
                               std::map<std::string, int>& sameLines);

// The upload statement: $1 the uploading station, $2 a JSON array of rows.
// `doubles`: it returns each board it put in as passed that passed before
// with the same files, anywhere on the line.
const std::string& UploadSql(bool doubles);
// The station's view: $1 station, $2 host, $3 job, $4 started, $5 the view.
const std::string& PublishSql();

// Text a database takes: every byte but NUL, which becomes the six characters \u0000.
std::string Clean(const std::string& text);
// A postgresql:// URI with its password, in the user part or as a parameter, as ****.
std::string MaskedUri(const std::string& url);
// A serial number in a line for the operator: quoted, controls escaped.
std::string Shown(const std::string& serial);
// "2026-12-16T02:40:11Z" for seconds since 1970, from a 64-bit clock on
// every platform: right past 2038 and before 1970 too.
std::string UtcText(std::int64_t seconds);
// Seconds since 1970 now (UTC).
std::int64_t NowSeconds();
// Whether `text` is a record's time as records give it.
bool IsRecordTime(const std::string& text);
// The journal's size now; 0 where it cannot be read.
std::uint64_t JournalSize(const std::string& path);

}  // namespace ledger
