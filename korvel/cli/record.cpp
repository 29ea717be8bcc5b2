/*
 * Builds a JSON object from a procedure's result and appends it as one line to a file or standard
 * output. Keys that apply only to some results are left out, not set to null, so a reader must
 * test for them.
 */
#include "cli/record.h"

#include <cstdio>
#include <ctime>

namespace cli {

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Adding 0.5 before the cast truncates rounds to the nearest millisecond, for seconds of zero or
// more: 1.2346 becomes 1235.1, then 1235, then 1.235.
double RoundSeconds(double seconds) { return static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000; }

nlohmann::json ResultRecord(const std::string& port, const std::string& procedure,
                            const korvel::ProcedureResult& result, int exitCode, double seconds)
{
    nlohmann::json record = {
        {"time", UtcNow()},
        {"port", port},
        {"procedure", procedure},
        {"outcome", {{"name", korvel::Name(result.outcome)}, {"text", korvel::Describe(result.outcome)}}},
        {"exitCode", exitCode},
        {"seconds", RoundSeconds(seconds)},
        {"bytesAcknowledged", result.bytesAcknowledged},
    };
    if (result.outcome == korvel::Outcome::BlockRefused) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", result.failedAddress);
        record["failedBlock"] = result.failedBlock;
        record["failedAddress"] = address;
    }
    // A mode word of zero is still recorded; only modeSeen decides.
    if (result.modeSeen) {
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X", result.modeWord);
        record["modeWord"] = word;
    }
    if (!result.sha256.empty()) record["sha256"] = result.sha256;
    return record;
}

bool AppendRecord(const std::string& path, const nlohmann::json& record)
{
    // Without an indent, dump() escapes line breaks inside strings, so a record stays on one line;
    // strings must be UTF-8, or it throws.
    const std::string line = record.dump() + "\n";
    if (path == "-") return std::fputs(line.c_str(), stdout) >= 0;
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return false;
    // One write of the whole line: records of processes side by side do not interleave.
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // fclose comes first so that the file is closed even after a short write; buffered bytes may
    // fail only here, so its result counts too.
    return std::fclose(file) == 0 && written;
}

}  // namespace cli
