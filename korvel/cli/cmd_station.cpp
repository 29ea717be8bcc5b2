// station: the command's options; the station itself is station.cpp.
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "station/job.h"
#include "station/record.h"
#include "cli/run_one.h"
#include "station/station.h"
#include "cli/station_terminal.h"

namespace cli {

void DefineStation(CLI::App& command, Options& options)
{
    CLI::Option* job = command.add_option("--job", options.job,
                                          "Run the job this file names, as it stands: its files and their hashes, its "
                                          "ports, its record file (see the README)");
    command.add_option("--package", options.package, "The package file (or --job)")
        ->each([&](const std::string&) { options.packageGiven = true; })
        ->excludes(job);
    command.add_option("--hex", options.hex, "Also the debug module from this Intel HEX file")
        ->each([&](const std::string&) { options.withModule = true; })
        ->excludes(job);
    command
        .add_option("--max-devices", options.maxDevices, "End after this many boards have been dealt with (1 or more)")
        ->excludes(job)
        ->check(CLI::Validator(
            [](const std::string& value) {
                long long n = 0;
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
                return error == std::errc() && end == value.data() + value.size() && n >= 1
                           ? std::string()
                           : "must be a whole number, 1 or more (not " + value + ")";
            },
            "N", "count"));
    CLI::Option* unique = command.add_flag(
        "--unique-serials", options.uniqueSerials,
        "Each board's serial number is its own: a board whose serial number passed here, or in the record "
        "file with this package, is not written again");
    unique->excludes(job);
    command
        .add_flag("--serials-change", options.serialsChange,
                  "The boards show a new serial number at each power-up: tell them apart by port and restart alone")
        ->excludes(unique)
        ->excludes(job);
    command
        .add_flag("--again", options.again,
                  "With --unique-serials: also upgrade the boards the record file says passed with this package")
        ->needs(unique)
        ->excludes(job);
    command
        .add_option("--expect-sha256", options.expectSha256,
                    "Refuse to start unless the package (and, with --hex, the module) have these SHA-256 hashes")
        ->type_name("PACKAGE[,MODULE]")
        ->excludes(job);
    command.add_option("--ledger", options.ledger,
                       "The line's ledger, a PostgreSQL connection string or URI (or the job's \"ledger\"): records "
                       "go there, serial numbers are claimed there, and the job must be approved there");
    command.add_option("--name", options.stationName,
                       "This station's name on the line's ledger (or the job's \"station\"; default: the host's)");
}

int RunStationCommand(Options& options, station::RecordLog& records)
{
    station::StationJob job;
    if (!options.job.empty()) {
        // What the job names, nobody changes at the station.
        for (const auto& [given, option] :
             {std::pair{!options.device.empty(), "--device"}, std::pair{!options.json.empty(), "--json"},
              std::pair{!options.serial.empty(), "--serial"}}) {
            if (given) {
                std::fprintf(stderr, "korvel-cli: %s cannot be given with --job: the job file is run as it stands\n",
                             option);
                return kExitUsage;
            }
        }
        if (std::string why; !station::ReadJob(options.job, job, why)) {
            std::fprintf(stderr, "korvel-cli: %s\n", why.c_str());
            return kExitBadInput;
        }
        if (std::string why; !job.records.empty() && !records.Open(job.records, why)) {
            std::fprintf(stderr, "korvel-cli: cannot write records to %s (the job's): %s\n", job.records.c_str(),
                         why.c_str());
            return kExitCantCreate;
        }
    } else if (!options.packageGiven) {
        std::fprintf(stderr, "korvel-cli: station needs --package FILE (or --job FILE)\n");
        return kExitUsage;
    }
    // A line keeps its records whether or not anyone asked: by default in a
    // file of the day in the working folder (the banner names it).
    if (!records.enabled()) {
        const std::string dated = "korvel-station-" + station::UtcNow().substr(0, 10) + ".jsonl";
        if (std::string why; !records.Open(dated, why)) {
            std::fprintf(stderr, "korvel-cli: cannot write records to %s: %s (name another with --json)\n",
                         dated.c_str(), why.c_str());
            return kExitCantCreate;
        }
    }
    Binding binding;
    station::StationOptions station;
    station.trace = options.trace;
    station.quiet = options.quiet;
    if (!options.job.empty()) {
        station::ApplyJob(job, station);
        // Where the line's server is and what this station is called are the computer's, not the job's.
        if (!options.ledger.empty()) station.ledger = options.ledger;
        if (!options.stationName.empty()) station.stationName = options.stationName;
        StationTerminal terminal(options.quiet);
        return station::RunStation(station, binding.manager(), records, terminal);
    }
    station.package = options.package;
    if (options.withModule) station.hex = options.hex;
    station.maxDevices = options.maxDevices;
    station.ports = options.device;
    station.serials = options.serial;
    station.expectSha256 = options.expectSha256;
    station.again = options.again;
    station.uniqueSerials = options.uniqueSerials;
    station.serialsChange = options.serialsChange;
    station.ledger = options.ledger;
    station.stationName = options.stationName;
    StationTerminal terminal(options.quiet);
    return station::RunStation(station, binding.manager(), records, terminal);
}

}  // namespace cli
