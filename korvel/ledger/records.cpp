/*
 * Turns journal lines into the JSON rows the ledger takes, and holds the SQL that stores them and
 * the station's view. RowOf picks fields from a line and names them in an object; the statement
 * from Columns reads those same names on the server, so the two must change together. The other
 * functions prepare text and times for the database and the operator, and measure the journal.
 * Nothing is kept between calls but the finished statements; the counts of equal lines belong to
 * RowOf's caller.
 */
#include "ledger/records.h"

#include <climits>
#include <cstdio>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <time.h>
#endif

#include "platform/module.h"
#include "upgrade/sha256.h"

namespace ledger {

namespace {

// A missing key and a value that is not a string both give nothing, which ends up as a null
// column. The text goes through Clean because PostgreSQL's text cannot hold a NUL.
std::optional<std::string> Text(const nlohmann::json& r, const char* key)
{
    const auto it = r.find(key);
    if (it == r.end() || !it->is_string()) return std::nullopt;
    return Clean(it->get<std::string>());
}

nlohmann::json OrNull(const std::optional<std::string>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json();
}

// $1 is the uploading station and $2 a JSON array of rows. They are inserted in the array's order,
// so `seq` follows the journal, and a known id is skipped. With `doubles`, the new rows are passed
// on to a query that looks up, for each success with a board serial, the earliest success of lower
// `seq` with the same serial and hashes. Null module hashes count as equal there; a null sha256
// matches nothing.
std::string Columns(bool doubles)
{
    std::string sql =
        "INSERT INTO korvel.records (id, station, uploaded_by, at, port, socket, serial, board_serial, "
        "loader_serial, procedure, outcome, exit_code, sha256, module_sha256, job_sha256, record) "
        "SELECT e->>'id', e->>'station', $1, (e->>'at')::timestamptz, e->>'port', e->>'socket', e->>'serial', "
        "e->>'board', e->>'loader', e->>'procedure', e->>'outcome', (e->>'exit')::integer, e->>'sha256', e->>'module', "
        "e->>'job', (e->>'line')::json "
        "FROM json_array_elements($2::json) WITH ORDINALITY AS t(e, n) ORDER BY n "
        "ON CONFLICT (id) DO NOTHING";
    if (!doubles) return sql;
    const char* utc = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";
    return "WITH ins AS (" + sql +
           " RETURNING seq, board_serial, sha256, module_sha256, outcome, station, at) "
           "SELECT i.board_serial, i.station, to_char(i.at AT TIME ZONE 'UTC', " +
           utc + "), o.station, to_char(o.at AT TIME ZONE 'UTC', " + utc +
           ") FROM ins i JOIN LATERAL (SELECT r.station, r.at FROM korvel.records r "
           "WHERE r.board_serial = i.board_serial AND r.outcome = 'success' AND r.sha256 = i.sha256 "
           "AND coalesce(r.module_sha256, '') = coalesce(i.module_sha256, '') AND r.seq < i.seq "
           "ORDER BY r.seq LIMIT 1) o ON true "
           "WHERE i.outcome = 'success' AND i.board_serial IS NOT NULL ORDER BY i.seq";
}

}  // namespace

std::string Clean(const std::string& text)
{
    if (text.find('\0') == std::string::npos) return text;
    std::string out;
    for (const char c : text) {
        if (c == '\0') {
            out += "\\u0000";
        } else {
            out += c;
        }
    }
    return out;
}

std::string MaskedUri(const std::string& url)
{
    std::string out = url;
    const std::size_t authority = out.find("://") + 3;
    const std::size_t end = out.find_first_of("/?", authority);
    // The last '@' ahead of the path or query ends the user part, so a password with an '@' in it
    // is covered whole: user:a@b@host becomes user:****@host. Without a colon before it there is
    // no password to cover.
    const std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = out.find(':', authority);
        if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "****");
    }
    // A password given as a query parameter.
    for (std::size_t at2 = out.find("password="); at2 != std::string::npos; at2 = out.find("password=", at2 + 1)) {
        if (at2 == 0 || (out[at2 - 1] != '?' && out[at2 - 1] != '&')) continue;
        const std::size_t from = at2 + std::strlen("password=");
        const std::size_t to = out.find('&', from);
        out.replace(from, to == std::string::npos ? std::string::npos : to - from, "****");
    }
    return out;
}

// Control characters, quotes and backslashes become \x and two hex digits, a tab \x09, so a serial
// cannot break the operator's line or end its quotes early. Bytes from 0x80 up pass unchanged,
// which keeps UTF-8 readable; the unsigned char is needed for that, as a negative char would fall
// below 0x20.
std::string Shown(const std::string& serial)
{
    std::string out = "SN \"";
    for (const unsigned char c : serial) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string UtcText(std::int64_t seconds)
{
    // Days to a civil date (proleptic Gregorian), in 64-bit arithmetic
    // throughout: no time_t, which is 32 bits in some Windows runtimes.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
    // -1, which becomes day -1 and 86399, or 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 1 March of year 0, so that a leap day is the last day of its year.
    // 951782400 seconds are day 11016, z is 730484, era 4, dayOfEra 146096, yearOfEra 399 and
    // dayOfYear 365. An era is 400 years or 146097 days; the shift by 146096 rounds negative eras
    // down.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March as 0. For dayOfYear 365, mp is 1827 / 153 = 11, the day 365 -
    // 337 + 1 = 29 and the month 2. January and February belong to the next calendar year, hence
    // the 1 added below: 399 + 1600 + 1 gives 2000-02-29.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

std::int64_t NowSeconds()
{
#if defined(_WIN32)
    // 100 ns since 1601, a 64-bit count on every Windows.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Ten million ticks make a second, and 11644473600 seconds lie between 1601 and 1970.
    return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
#else
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
#endif
}

bool IsRecordTime(const std::string& text)
{
    // "YYYY-MM-DDTHH:MM:SSZ", a day of the calendar (the database takes no
    // other, and a record's time never was one); no leap second.
    if (text.size() != 20) return false;
    // A '0' in `expected` stands for any digit. Once this loop has passed, std::stoi below meets
    // digits only and cannot throw.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
        if (expected == '0' ? (c < '0' || c > '9') : c != expected) return false;
    }
    const auto number = [&text](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    // Must come before the table of days is indexed with month - 1. With it, 2023-02-29 is
    // refused, since 29 is more than 28, and 2000-02-29 is accepted.
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return day <= days[month - 1] && number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

// A file that is missing or cannot be measured counts as 0 bytes, so a Release then has nothing to
// wait for.
std::uint64_t JournalSize(const std::string& path)
{
#if defined(_WIN32)
    const HANDLE file =
        ::CreateFileW(plat::FromUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    const bool known = ::GetFileSizeEx(file, &size) != 0;
    ::CloseHandle(file);
    return known && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
#endif
}

// Gives nothing for lines that are no record for the ledger, and the caller passes over them. The
// same lines in the same order yield the same ids each time, which makes reading a journal again
// harmless.
std::optional<UploadRow> RowOf(const std::string& line, const std::string& station,
                               std::map<std::string, int>& sameLines)
{
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A NUL ends the text a JSON reader sees; no record of ours has one (a NUL in a value is written \u0000).
    if (text.empty() || text.size() > kLongestLine || text.find('\0') != std::string::npos) return std::nullopt;
    // With false as the last argument a bad line gives a discarded value instead of an exception,
    // and that is no object.
    const nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
    if (!r.is_object()) return std::nullopt;
    const auto outcome = r.find("outcome");
    if (outcome == r.end() || !outcome->is_object()) return std::nullopt;  // a record of another kind (list's)
    UploadRow row;
    if (const std::optional<std::string> id = Text(r, "id"); id && !id->empty()) {
        row.id = *id;
    } else {
        const std::string digest = korvel::Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // A line without an id is named by its content and by how often it came before: three
        // equal lines end in -0, -1 and -2, so each is stored. A carriage return was cut off
        // earlier and does not change the name.
        row.id = "line-" + digest.substr(0, 32) + "-" + std::to_string(sameLines[digest]++);
    }
    std::optional<std::string> name;
    std::optional<std::string> job;
    if (const auto it = r.find("station"); it != r.end() && it->is_object()) {
        name = Text(*it, "name");
        job = Text(*it, "jobSha256");
    }
    std::optional<std::string> at = Text(r, "time");
    if (at && !IsRecordTime(*at)) at.reset();  // kept in the record; no time the ledger can order by
    nlohmann::json exit;
    if (const auto it = r.find("exitCode"); it != r.end() && it->is_number_integer()) {
        const auto code = it->get<long long>();
        // The column is a 32-bit integer. A code outside it goes in as null, as the cast would
        // otherwise fail and the ledger would refuse the record; the full value stays in the line.
        if (code >= INT_MIN && code <= INT_MAX) exit = code;
    }
    const std::optional<std::string> serial = Text(r, "serial");
    const std::optional<std::string> firmware = Text(r, "firmwareSerial");
    // The line travels as a string, not as a nested object, so the record column keeps it as the
    // journal has it. A station name inside the record wins over the one given by the caller.
    nlohmann::json out = {
        {"id", row.id},
        {"station", name && !name->empty() ? *name : Clean(station)},
        {"at", OrNull(at)},
        {"port", OrNull(Text(r, "port"))},
        {"socket", OrNull(Text(r, "socket"))},
        {"serial", OrNull(serial)},
        // The board as it rests after its job: in its firmware.
        {"board", OrNull(firmware ? firmware : serial)},
        // A loader may show a serial of its own: a board seen there is the same board.
        {"loader", OrNull(Text(r, "loaderSerial"))},
        {"procedure", OrNull(Text(r, "procedure"))},
        {"outcome", OrNull(Text(*outcome, "name"))},
        {"exit", exit},
        {"sha256", OrNull(Text(r, "sha256"))},
        {"module", OrNull(Text(r, "moduleSha256"))},
        {"job", OrNull(job)},
        {"line", text},
    };
    row.json = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return row;
}

// Both forms take the same two parameters, so the caller need not know which it got. They are
// built once, and the references stay valid.
const std::string& UploadSql(bool doubles)
{
    static const std::string plain = Columns(false);
    static const std::string checked = Columns(true);
    return doubles ? checked : plain;
}

// Keeps one row per station, replaced at each view. `seen` is the server's time, so the stations'
// clocks need not agree.
const std::string& PublishSql()
{
    static const std::string sql =
        "INSERT INTO korvel.stations (station, host, job, started, seen, view) "
        "VALUES ($1, $2, $3, $4::timestamptz, now(), $5::json) "
        "ON CONFLICT (station) DO UPDATE SET host = EXCLUDED.host, job = EXCLUDED.job, "
        "started = EXCLUDED.started, seen = now(), view = EXCLUDED.view";
    return sql;
}

}  // namespace ledger
