// The station's inputs, read and checked once before any device is touched:
// the package and module (copied to the work folder, so the workers write
// the very bytes checked and hashed), the hashes the line expects, the
// batch's fields for every record, and what the record log says passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "icom_manager.h"
#include "station/station.h"

namespace station {

class RecordLog;

struct Inputs {
    std::vector<std::uint8_t> package;
    std::vector<std::uint8_t> hex;
    std::uint32_t imageLength = 0;
    std::uint32_t moduleLength = 0;
    std::string packageSha256;  // of the files, as sha256sum gives them
    std::string hexSha256;
    std::string imageSha256;  // of what goes to the device, as the records have them
    std::string moduleSha256;
    // What every record of the batch carries, to trace a board to the files,
    // the program and the station that wrote it.
    nlohmann::json batch = nlohmann::json::object();
    bool hashesChecked = false;  // --expect-sha256 named them all, and they are as expected
};

// The work folder's copies the workers read.
inline constexpr char kPackageCopy[] = "package.fw";
inline constexpr char kModuleCopy[] = "module.hex";
inline constexpr char kBatchFile[] = "batch.json";

// Each returns an exit code; other than 0, `line` says why for the operator.
// Reads, hashes and checks the package and module, copying them to `work`.
int CheckInputs(const StationOptions& options, IComManager* manager, const std::filesystem::path& work, Inputs& inputs,
                std::string& line);
// --expect-sha256 PACKAGE[,MODULE]: the files' own hashes must be these.
int CheckExpected(const StationOptions& options, Inputs& inputs, std::string& line);
// The batch's fields, into `inputs` and the work folder's batch file.
int WriteBatch(const StationOptions& options, const std::filesystem::path& work, Inputs& inputs, std::string& line);

// The serial numbers the record log says passed with this very package (and
// module); `skipped`: lines it could not use.
std::set<std::string> PassedInLog(const RecordLog& records, const Inputs& inputs, int& skipped);

// A --device or --serial list: entries separated by commas, blanks around
// them ignored, each once.
std::vector<std::string> Listed(const std::string& list);

}  // namespace station
