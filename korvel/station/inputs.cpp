#include "station/inputs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "station/host.h"
#include "station/record.h"
#include "upgrade/error_text.h"
#include "upgrade/framework_error.h"
#include "upgrade/hex_image.h"
#include "upgrade/procedures.h"
#include "upgrade/sha256.h"

namespace station {

using korvel::kExitBadInput;
using korvel::kExitIo;
using korvel::kExitOk;
using korvel::kExitUnavailable;
using korvel::kExitUsage;

namespace {

namespace fs = std::filesystem;

// An input file another opener holds is tried again this often, this many times.
constexpr auto kHeldInputPause = std::chrono::milliseconds(50);
constexpr int kHeldInputTries = 20;

STATION_PRINTF_LIKE(1, 2) std::string Format(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A file of the work folder, for this user alone.
bool Write(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!host::MakePrivate(file.string())) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) return false;
    }
    return true;
}

// A record is a few hundred bytes; a line far longer is no record of ours,
// and is skipped without being held whole.
constexpr std::size_t kLongestRecordLine = 64 * 1024;

}  // namespace

// Each file is read once: those bytes are hashed, copied to the work folder,
// and checked there, so the workers write the very bytes checked and hashed
// even if the file changes meanwhile.
int CheckInputs(const StationOptions& options, IComManager* manager, const fs::path& work, Inputs& inputs,
                std::string& line)
{
    using namespace korvel;
    auto take = [&](const std::string& name, std::vector<std::uint8_t>& bytes, std::string& sha256,
                    const fs::path& copy) {
        plat::FileError why = plat::FileError::None;
        auto file = plat::ExclusiveFile::Open(plat::FromUtf8(name), &why);
        // Another station reading the same file as it starts holds it for a
        // moment only; a run writing it to a device holds it all the while.
        for (int tries = 1; !file && why == plat::FileError::Held && tries < kHeldInputTries; ++tries) {
            std::this_thread::sleep_for(kHeldInputPause);
            file = plat::ExclusiveFile::Open(plat::FromUtf8(name), &why);
        }
        if (file) why = file->ReadAll(bytes);
        if (why != plat::FileError::None) {
            line = Format("station: %s %s", name.c_str(), FileErrorWords(why, false).c_str());
            return kExitBadInput;
        }
        sha256 = Sha256Hex(bytes.data(), bytes.size());
        if (Write(copy, bytes)) return kExitOk;
        line = Format("station: cannot write to its working directory %s", work.string().c_str());
        return kExitIo;
    };
    const fs::path package = work / kPackageCopy;
    if (const int taken = take(options.package, inputs.package, inputs.packageSha256, package); taken != kExitOk) {
        return taken;
    }
    try {
        PackageLoad load = LoadFirmwarePackage(package.native());
        if (load.error != PackageError::None) {
            line = Format("station: %s: %s", options.package.c_str(), PackageErrorWords(load, false).c_str());
            return kExitBadInput;
        }
        inputs.imageLength = load.package->imageLength();
        const auto image = load.package->image();
        inputs.imageSha256 = Sha256Hex(image.data(), image.size());
    } catch (const CFrameworkException& error) {
        line = Format("station: %s", error.what());
        return kExitBadInput;
    }
    if (options.hex.empty()) return kExitOk;
    const fs::path module = work / kModuleCopy;
    if (const int taken = take(options.hex, inputs.hex, inputs.hexSha256, module); taken != kExitOk) return taken;
    HexImage hex;
    HRESULT failure = S_OK;
    if (!hex.Create(manager, failure)) {
        line = Format("station: the hex-file reader is not available");
        return kExitUnavailable;
    }
    if (hex.Load(module.native()) != 0) {
        line = Format("station: %s", DescribeHexFault(options.hex, hex.Fault()).c_str());
        return kExitBadInput;
    }
    const ModuleCheck check = ReadDebugModule(hex.image());
    if (!check.result.ok()) {
        line = Format("station: %s: %s", options.hex.c_str(), Describe(check.result.outcome));
        return kExitBadInput;
    }
    inputs.moduleLength = static_cast<std::uint32_t>(check.module.size());
    inputs.moduleSha256 = Sha256Hex(check.module.data(), check.module.size());
    return kExitOk;
}

// --expect-sha256 PACKAGE[,MODULE]: the line's configuration control; the
// files' own hashes (as sha256sum gives them) must be these.
int CheckExpected(const StationOptions& options, Inputs& inputs, std::string& line)
{
    if (options.expectSha256.empty()) return kExitOk;
    const auto comma = options.expectSha256.find(',');
    const std::string package = options.expectSha256.substr(0, comma);
    const std::string module = comma == std::string::npos ? "" : options.expectSha256.substr(comma + 1);
    auto same = [](std::string expected, const std::string& actual) {
        std::transform(expected.begin(), expected.end(), expected.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return expected == actual;
    };
    // Whoever set the hashes: the job file, or the operator's option.
    const std::string source = options.job.empty() ? "(--expect-sha256)" : "by the job " + options.job;
    if (!same(package, inputs.packageSha256)) {
        line = Format(
            "station: %s has SHA-256 %s, not the %s expected %s: not started; check that this is the package "
            "this line is set up for",
            options.package.c_str(), inputs.packageSha256.c_str(), package.c_str(), source.c_str());
        return kExitBadInput;
    }
    if (!module.empty() && options.hex.empty()) {
        line = Format("station: --expect-sha256 names a module hash, but no --hex is given: not started");
        return kExitUsage;
    }
    // A module nobody vouched for is no controlled configuration either.
    if (module.empty() && !options.hex.empty()) {
        line =
            Format("station: --expect-sha256 gives no hash for the module %s (--hex): give PACKAGE,MODULE; not started",
                   options.hex.c_str());
        return kExitUsage;
    }
    if (!module.empty() && !same(module, inputs.hexSha256)) {
        line = Format(
            "station: %s has SHA-256 %s, not the %s expected %s: not started; check that this is the module "
            "this line is set up for",
            options.hex.c_str(), inputs.hexSha256.c_str(), module.c_str(), source.c_str());
        return kExitBadInput;
    }
    inputs.hashesChecked = true;
    return kExitOk;
}

// The batch's fields for every record, written where the workers read them.
int WriteBatch(const StationOptions& options, const fs::path& work, Inputs& inputs, std::string& line)
{
    nlohmann::json& batch = inputs.batch;
    batch["packageFile"] = options.package;
    batch["packageFileSha256"] = inputs.packageSha256;
    if (!options.hex.empty()) {
        batch["moduleFile"] = options.hex;
        batch["moduleFileSha256"] = inputs.hexSha256;
    }
    batch["korvelVersion"] = KORVEL_VERSION_TEXT;
    const std::string host = host::HostName();
    batch["station"] = {{"host", host.empty() ? nlohmann::json() : nlohmann::json(host)},
                        {"job", options.job.empty() ? nlohmann::json() : nlohmann::json(options.job)}};
    if (!options.job.empty()) batch["station"]["jobSha256"] = options.jobSha256;
    // Its name on the line's ledger: the host's unless the job names it.
    const std::string name = options.stationName.empty() ? host : options.stationName;
    if (!name.empty()) batch["station"]["name"] = name;
    batch["batchStart"] = UtcNow();
    const std::string text = batch.dump();
    if (Write(work / kBatchFile, std::vector<std::uint8_t>(text.begin(), text.end()))) return kExitOk;
    line = Format("station: cannot write to its work folder %s", work.string().c_str());
    return kExitIo;
}

// The serial numbers the record log says passed with this very package (and
// module). A line it cannot use (not a record, a field of another type, cut
// short, too long) is skipped and counted: one odd line never ends a station.
std::set<std::string> PassedInLog(const RecordLog& records, const Inputs& inputs, int& skipped)
{
    std::set<std::string> passed;
    skipped = 0;
    if (!records.enabled() || records.path() == "-") return passed;
    std::error_code ec;
    if (!fs::is_regular_file(records.path(), ec)) return passed;
    std::ifstream in(records.path(), std::ios::binary);
    const auto text = [](const nlohmann::json& r, const char* key) -> std::optional<std::string> {
        const auto it = r.find(key);
        if (it == r.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A field that is there with a type no record of ours gives it.
    const auto odd = [](const nlohmann::json& r, const char* key, bool nullable) {
        const auto it = r.find(key);
        return it != r.end() && !it->is_string() && !(nullable && it->is_null());
    };
    const auto use = [&](const std::string& line) {
        if (line.empty() || line == "\r") return;
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (!r.is_object()) {
            ++skipped;
            return;
        }
        const auto outcome = r.find("outcome");
        if (outcome == r.end()) return;  // a record of another kind (list's, say)
        if (!outcome->is_object() || odd(*outcome, "name", false) || odd(r, "serial", true) ||
            odd(r, "firmwareSerial", true) || odd(r, "sha256", false) || odd(r, "moduleSha256", false)) {
            ++skipped;
            return;
        }
        if (text(*outcome, "name").value_or("") != "success") return;
        const std::optional<std::string> serial = text(r, "serial");
        if (!serial || text(r, "sha256").value_or("") != inputs.imageSha256) return;
        if (!inputs.moduleSha256.empty() && text(r, "moduleSha256").value_or("") != inputs.moduleSha256) return;
        // The board as it rests after its job: in its firmware.
        passed.insert(text(r, "firmwareSerial").value_or(*serial));
    };
    std::string line;
    bool tooLong = false;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                if (tooLong) {
                    ++skipped;
                } else {
                    use(line);
                }
                line.clear();
                tooLong = false;
            } else if (!tooLong) {
                line += buffer[i];
                if (line.size() > kLongestRecordLine) {
                    tooLong = true;
                    line.clear();
                    line.shrink_to_fit();
                }
            }
        }
    }
    if (tooLong) {
        ++skipped;
    } else if (!line.empty()) {
        use(line);
    }
    return passed;
}

// A --device or --serial list: entries separated by commas, blanks around them ignored.
std::vector<std::string> Listed(const std::string& list)
{
    std::vector<std::string> ports;
    std::istringstream parts(list);
    for (std::string port; std::getline(parts, port, ',');) {
        const auto first = port.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        port = port.substr(first, port.find_last_not_of(" \t") - first + 1);
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    return ports;
}

}  // namespace station
