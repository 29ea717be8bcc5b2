// station: the command's options; the station itself is station.cpp.
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "station/record.h"
#include "cli/run_one.h"
#include "station/station.h"

namespace cli {

void DefineStation(CLI::App& command, Options& options)
{
    command.add_option("--package", options.package, "The package file")->required();
    command.add_option("--hex", options.hex, "Also the debug module from this Intel HEX file")
        ->each([&](const std::string&) { options.withModule = true; });
    command.add_option("--max-devices", options.maxDevices, "End after this many boards have been taken (1 or more)")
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
    command
        .add_flag("--serials-change", options.serialsChange,
                  "The boards show a new serial number at each power-up: tell them apart by port and restart alone")
        ->excludes(unique);
    command
        .add_flag("--again", options.again,
                  "With --unique-serials: also upgrade the boards the record file says passed with this package")
        ->needs(unique);
    command
        .add_option("--expect-sha256", options.expectSha256,
                    "Refuse to start unless the package (and, with --hex, the module) have these SHA-256 hashes")
        ->type_name("PACKAGE[,MODULE]");
}

int RunStationCommand(Options& options, station::RecordLog& records)
{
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
    station.package = options.package;
    if (options.withModule) station.hex = options.hex;
    station.maxDevices = options.maxDevices;
    station.ports = options.device;
    station.serials = options.serial;
    station.trace = options.trace;
    station.quiet = options.quiet;
    station.expectSha256 = options.expectSha256;
    station.again = options.again;
    station.uniqueSerials = options.uniqueSerials;
    station.serialsChange = options.serialsChange;
    return station::RunStation(station, binding.manager(), records);
}

}  // namespace cli
