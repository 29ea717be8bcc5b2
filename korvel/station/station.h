// korvel-cli station: upgrades every device plugged in, as it arrives,
// several at once, one worker process per device.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "icom_manager.h"

namespace station {

struct StationOptions {
    std::string package;
    std::string hex;             // "": no debug module
    int maxDevices = 0;          // 0: until Ctrl-C
    std::string ports;           // "": every port; else the comma-separated port paths served
    std::string serials;         // "": every board; else the comma-separated serial numbers served
    bool trace = false;          // the workers' frames to standard error
    bool quiet = false;          // the summary only
    std::string expectSha256;    // "PACKAGE[,MODULE]": refuse to start on other files
    bool again = false;          // also the boards the record log says passed with this package
    bool uniqueSerials = false;  // each board's serial number is its own
    bool serialsChange = false;  // a new serial number at each power-up
    std::string job;             // the job file that set all this, as given; "": options
    std::string jobSha256;
    int failureAlarm = 3;       // failures in a row on one port that raise its alarm
    std::string ledger;         // the line's ledger (a libpq connection string or URI); "": none
    std::string stationName;    // the station's name on the line; "": the host's
    bool offlineWrite = false;  // write boards whose claim the ledger cannot check, and reconcile later
    // The job's ports in the fixture's order, with their names for the tiles.
    std::vector<std::pair<std::string, std::string>> fixture;
};

struct StationJob;
// The station's options as the job names them; the hashes become what the
// station expects, so a file whose hash differs refuses to start.
void ApplyJob(const StationJob& job, StationOptions& options);

class RecordLog;
struct StationView;

// Whoever shows the station's run: the terminal (korvel/cli) or a window.
// It is told, from the thread that runs the station, every line and what the
// station shows after each change; the station itself prints nothing. A
// window asks the station to stop as Ctrl-C does: once takes no new board
// and lets the running ones finish, twice stops each between two blocks.
class StationObserver {
public:
    // A line for the operator and the log.
    virtual void Says(const std::string& line) = 0;
    // A line for the log alone: an operator at a terminal sees the news without it.
    virtual void Notes(const std::string& line) = 0;
    // A fault of the station's own hands (a record it could not write), for standard error.
    virtual void Complains(const std::string& line) = 0;
    virtual void Shows(const StationView& view) = 0;
    // Nothing is working any more: the summary's lines come next.
    virtual void Ends(const StationView& view) = 0;
    // How many times Stop was pressed so far.
    virtual int Stops() = 0;

protected:
    ~StationObserver() = default;
};

// Runs the station to its end; the exit code: 0 every board seen passed, 74
// any failed, 75 none failed but some were not started (Ctrl-C, --max-devices),
// 69 none came, 65 a bad input, 130 stopped between blocks by a second Ctrl-C.
int RunStation(const StationOptions& options, IComManager* manager, RecordLog& records, StationObserver& observer);

}  // namespace station
