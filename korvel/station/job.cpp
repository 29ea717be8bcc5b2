#include "station/job.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/module.h"
#include "station/station.h"
#include "upgrade/error_text.h"
#include "upgrade/sha256.h"

namespace station {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kJobFileLimit = 1 << 20;

bool IsSha256(const std::string& text)
{
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A file named in the job: beside the job file unless absolute.
std::string Beside(const fs::path& folder, const std::string& name)
{
    const fs::path path(plat::FromUtf8(name));
    return plat::ToUtf8((path.is_absolute() ? path : folder / path).native());
}

// {"file": ..., "sha256": ...}
bool FileField(const nlohmann::json& field, const char* key, const fs::path& folder, std::string& file,
               std::string& sha256, std::string& why)
{
    const std::string where = std::string("\"") + key + "\"";
    if (!field.is_object() || !field.contains("file") || !field["file"].is_string() ||
        field["file"].get<std::string>().empty()) {
        why = where + " must be an object with \"file\" (a file name) and \"sha256\"";
        return false;
    }
    for (const auto& [name, value] : field.items()) {
        if (name != "file" && name != "sha256") {
            why = where + " has an unknown field \"" + name + "\"";
            return false;
        }
    }
    if (!field.contains("sha256") || !field["sha256"].is_string() || !IsSha256(field["sha256"].get<std::string>())) {
        why = where + " needs \"sha256\", the file's SHA-256 as sha256sum prints it (64 hex digits)";
        return false;
    }
    file = Beside(folder, field["file"].get<std::string>());
    sha256 = Lower(field["sha256"].get<std::string>());
    return true;
}

bool PositiveInt(const nlohmann::json& value, int& out)
{
    if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 1000000000) return false;
    out = value.get<int>();
    return true;
}

bool Parse(const nlohmann::json& root, const fs::path& folder, StationJob& job, std::string& why)
{
    if (!root.is_object()) {
        why = "it is not a JSON object";
        return false;
    }
    static const std::set<std::string> known = {"package",       "module",  "ports",      "uniqueSerials",
                                                "serialsChange", "records", "maxDevices", "failureAlarm",
                                                "ledger",        "station", "offline"};
    for (const auto& [name, value] : root.items()) {
        if (!known.count(name)) {
            why = "unknown field \"" + name + "\"";
            return false;
        }
    }
    if (!root.contains("package")) {
        why = "it names no \"package\"";
        return false;
    }
    if (!FileField(root["package"], "package", folder, job.package, job.packageSha256, why)) return false;
    if (root.contains("module") && !FileField(root["module"], "module", folder, job.module, job.moduleSha256, why)) {
        return false;
    }
    if (root.contains("ports")) {
        const auto& ports = root["ports"];
        if (!ports.is_array() || ports.empty()) {
            why = "\"ports\" must be a list of {\"port\": \"1-1\", \"name\": \"A\"}, in the fixture's order";
            return false;
        }
        std::set<std::string> seen;
        for (const auto& entry : ports) {
            const bool shaped = entry.is_object() && entry.contains("port") && entry["port"].is_string() &&
                                !entry["port"].get<std::string>().empty() &&
                                (!entry.contains("name") || entry["name"].is_string()) &&
                                entry.size() == (entry.contains("name") ? 2u : 1u);
            if (!shaped) {
                why = "each of \"ports\" must be {\"port\": \"1-1\"} with an optional \"name\", nothing else";
                return false;
            }
            JobPort port{entry["port"].get<std::string>(), entry.value("name", std::string())};
            if (!seen.insert(port.port).second) {
                why = "\"ports\" names " + port.port + " twice";
                return false;
            }
            job.ports.push_back(port);
        }
    }
    for (const char* flag : {"uniqueSerials", "serialsChange"}) {
        if (root.contains(flag) && !root[flag].is_boolean()) {
            why = std::string("\"") + flag + "\" must be true or false";
            return false;
        }
    }
    job.uniqueSerials = root.value("uniqueSerials", false);
    job.serialsChange = root.value("serialsChange", false);
    if (job.uniqueSerials && job.serialsChange) {
        why = "\"uniqueSerials\" and \"serialsChange\" cannot both be true";
        return false;
    }
    if (root.contains("records")) {
        if (!root["records"].is_string() || root["records"].get<std::string>().empty()) {
            why = "\"records\" must be a file name";
            return false;
        }
        job.records = Beside(folder, root["records"].get<std::string>());
    }
    for (const auto& [key, out] : {std::pair<const char*, std::string*>{"ledger", &job.ledger},
                                   std::pair<const char*, std::string*>{"station", &job.station}}) {
        if (!root.contains(key)) continue;
        if (!root[key].is_string() || root[key].get<std::string>().empty()) {
            why = std::string("\"") + key + "\" must be a non-empty string";
            return false;
        }
        *out = root[key].get<std::string>();
    }
    if (root.contains("offline")) {
        const auto& offline = root["offline"];
        if (!offline.is_string() || (offline.get<std::string>() != "hold" && offline.get<std::string>() != "write")) {
            why =
                "\"offline\" must be \"hold\" (no board is written whose claim the ledger cannot check) or "
                "\"write\" (written, and double writes reported once the ledger is back)";
            return false;
        }
        job.offlineWrite = offline.get<std::string>() == "write";
    }
    if (root.contains("maxDevices") && !PositiveInt(root["maxDevices"], job.maxDevices)) {
        why = "\"maxDevices\" must be a whole number, 1 or more";
        return false;
    }
    if (root.contains("failureAlarm") && !PositiveInt(root["failureAlarm"], job.failureAlarm)) {
        why = "\"failureAlarm\" must be a whole number, 1 or more";
        return false;
    }
    return true;
}

}  // namespace

void ApplyJob(const StationJob& job, StationOptions& options)
{
    options.package = job.package;
    options.hex = job.module;
    options.expectSha256 = job.packageSha256 + (job.module.empty() ? "" : "," + job.moduleSha256);
    options.ports.clear();
    options.fixture.clear();
    for (const JobPort& port : job.ports) {
        options.ports += (options.ports.empty() ? "" : ",") + port.port;
        options.fixture.emplace_back(port.port, port.name);
    }
    options.uniqueSerials = job.uniqueSerials;
    options.serialsChange = job.serialsChange;
    options.maxDevices = job.maxDevices;
    options.failureAlarm = job.failureAlarm;
    options.ledger = job.ledger;
    options.stationName = job.station;
    options.offlineWrite = job.offlineWrite;
    options.job = job.path;
    options.jobSha256 = job.sha256;
}

bool ReadJob(const std::string& path, StationJob& job, std::string& why)
{
    job = StationJob{};
    job.path = path;
    plat::FileError error = plat::FileError::None;
    std::vector<std::uint8_t> bytes;
    if (const auto file = plat::InputFile::Open(plat::FromUtf8(path), &error, kJobFileLimit)) {
        std::uint8_t buffer[8192];
        std::size_t got = 0;
        while ((error = file->Read(buffer, sizeof buffer, &got)) == plat::FileError::None && got > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }
    if (error != plat::FileError::None) {
        why = "job " + path + " " + korvel::FileErrorWords(error, false);
        return false;
    }
    job.sha256 = korvel::Sha256Hex(bytes.data(), bytes.size());
    const nlohmann::json root = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (root.is_discarded()) {
        why = "job " + path + " is not valid JSON";
        return false;
    }
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path(plat::FromUtf8(path)), ec).parent_path();
    if (!Parse(root, folder, job, why)) {
        why = "job " + path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace station
