// korvel-cli's commands as a table: a row per command (its name, what help
// says of it, whether it talks to a device, the options it adds and the
// handler that runs it). main.cpp parses the command line against the table
// and runs the chosen row; every handler lives in a file of its own.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace station {
class RecordLog;
}  // namespace station

namespace cli {

// Everything a command line can say, whichever command reads it.
struct Options {
    std::string package;         // firmware, station: STM32.fw unless named
    std::string hex;             // debug-module, station: JTAG.hex unless named; station: "" is none
    std::string inspectFile;     // inspect
    std::string device;          // one port path; station: a comma-separated list
    std::string json;            // the record file; "-" is standard output
    std::string serial;          // the board's serial number (--serial; station: a comma-separated list);
                                 // device-job: the board's, "" when it has none
    int attempt = 0;             // device-job: the how-manyth job for this serial number
    bool withModule = false;     // device-job, station: the debug module after the firmware
    bool sharedPackage = false;  // device-job: the station's copy, read by all its workers
    std::string batch;           // device-job: the file of the fields every record of the batch carries
    std::string ambiguity;       // device-job: what the station could not tell when it took the board
    std::string expectSha256;    // station: PACKAGE[,MODULE]
    std::string job;             // station: the job file; it names everything the operator may not change
    bool packageGiven = false;   // station: --package was given (its default is the single run's)
    bool again = false;          // station: also boards the record log says passed
    bool uniqueSerials = false;  // station: each board's serial number is its own, so it tells boards apart
    bool serialsChange = false;  // station, device-job: a new serial number at each power-up: it tells nothing
    int maxDevices = 0;          // station
    std::string ledger;          // station, job, line: the line's ledger (a libpq connection string or URI)
    std::string stationName;     // station: its name on the line's ledger
    std::string jobAction;       // job: what to do with the job file ("approve")
    std::string listen = "127.0.0.1:8080";  // line: where the page is served
    std::vector<std::string> reportFiles;   // report: the record files
    std::string csv;                        // report: the figures as CSV to this file ("-": standard output)
    std::string html;                       // report: the figures as a page to this file
    bool trace = false;
    bool quiet = false;
    bool chinese = false;  // the reasons in Chinese: the user's language, as the windows decide it
};

struct Command {
    const char* name;
    const char* summary;    // "": not for people (the station's worker), left out of help
    bool talksToDevice;     // takes --device and --trace
    const char* exitCodes;  // the codes it can end with, as "0 64 65", for its help
    void (*define)(CLI::App& command, Options& options);
    int (*run)(Options& options, station::RecordLog& records);
};

std::span<const Command> Commands();

// The handlers, each in its own file.
void DefineFirmware(CLI::App& command, Options& options);
int RunFirmware(Options& options, station::RecordLog& records);
void DefineDebugModule(CLI::App& command, Options& options);
int RunDebugModule(Options& options, station::RecordLog& records);
void DefineInspect(CLI::App& command, Options& options);
int RunInspect(Options& options, station::RecordLog& records);
void DefineList(CLI::App& command, Options& options);
int RunList(Options& options, station::RecordLog& records);
void DefineStation(CLI::App& command, Options& options);
int RunStationCommand(Options& options, station::RecordLog& records);
void DefineDeviceJob(CLI::App& command, Options& options);
int RunDeviceJob(Options& options, station::RecordLog& records);
void DefineJob(CLI::App& command, Options& options);
int RunJob(Options& options, station::RecordLog& records);
void DefineLine(CLI::App& command, Options& options);
int RunLine(Options& options, station::RecordLog& records);
void DefineReport(CLI::App& command, Options& options);
int RunReport(Options& options, station::RecordLog& records);

}  // namespace cli
