// A station's job: what a line's engineer sets up once and the operator runs
// as it stands, a JSON file:
//   {
//     "package": {"file": "STM32.fw", "sha256": "<64 hex digits>"},
//     "module": {"file": "JTAG.hex", "sha256": "<64 hex digits>"},   (optional)
//     "ports": [{"port": "1-1", "name": "A"}, {"port": "1-2"}],     (fixture order; optional: every port)
//     "uniqueSerials": true,                                         (optional; or "serialsChange": true)
//     "records": "line-3.jsonl",                                     (optional: the file of the day)
//     "maxDevices": 500,                                             (optional)
//     "failureAlarm": 3,                                             (optional, default 3)
//     "ledger": "postgresql://station@db.line/line",                 (optional: the line's ledger)
//     "station": "line-3-a",                                         (optional: its name there; the host's)
//     "offline": "hold"                                              (optional: "hold" or "write")
//   }
// Files are found beside the job file unless their paths are absolute. The
// hashes are required: a job is its files' hashes as much as their names.
#pragma once

#include <string>
#include <vector>

namespace station {

struct JobPort {
    std::string port;
    std::string name;  // "": the port's path is its name
};

struct StationJob {
    std::string path;  // the job file itself, as given
    std::string sha256;
    std::string package;  // resolved against the job file's folder
    std::string packageSha256;
    std::string module;  // "": none
    std::string moduleSha256;
    std::vector<JobPort> ports;  // empty: every port
    bool uniqueSerials = false;
    bool serialsChange = false;
    std::string records;  // resolved; "": the station's default
    int maxDevices = 0;
    int failureAlarm = 3;       // failures in a row on one port that raise its alarm
    std::string ledger;         // the line's ledger; "": none
    std::string station;        // the station's name on the line; "": the host's
    bool offlineWrite = false;  // "offline": "write": boards whose claim cannot be checked are written
};

// Reads and checks the job file; false with the reason (naming the file and
// the field) in `why`.
bool ReadJob(const std::string& path, StationJob& job, std::string& why);

}  // namespace station
