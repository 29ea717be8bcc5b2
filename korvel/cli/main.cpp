// korvel-cli: Korvel's procedures from a command line, for production lines,
// test rigs and machines without a display. Binds Strell exactly as the window
// does and runs the very same code. This file parses the command line against
// the table of commands (cli/command.h) and runs the one named.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "station/interrupt.h"
#include "station/record.h"
#include "cli/suggest.h"
#include "platform/language.h"
#include "platform/pause.h"
#include "upgrade/procedures.h"

namespace {

constexpr char kVersion[] = "korvel-cli 1.0.0.1";

// What each exit code means; a command's help lists the ones it can end with.
constexpr std::pair<int, const char*> kExitCodes[] = {
    {0, "success"},
    {64, "bad usage"},
    {65, "an input file that is missing, too short or malformed, or a module the update would not take"},
    {69, "a part missing (no transport, no Strell, no WinUSB), no device reachable, or the line's ledger out of reach"},
    {73, "the record file (--json) cannot be opened or written"},
    {74, "the device refused or stopped answering during the work, or a file could not be read"},
    {75, "station: none failed, but boards were left not started (Ctrl-C, --max-devices)"},
    {77, "job approve: the line's database does not give this role the right (its GRANTs)"},
    {130,
     "stopped between blocks by a second Ctrl-C, or Ctrl-Break on Windows (the device is in its loader: "
     "run again to finish)"},
};

std::string Footer(const char* codes)
{
    std::string footer = "Exit codes:\n";
    for (const auto& [code, meaning] : kExitCodes) {
        const std::string number = std::to_string(code);
        if (codes != nullptr && (" " + std::string(codes) + " ").find(" " + number + " ") == std::string::npos) {
            continue;
        }
        footer.append("  ").append(number).append(std::string(4 - number.size(), ' ')).append(meaning).append("\n");
    }
    return footer;
}

struct Parser {
    CLI::App app{"Korvel: upgrades the software of the STM32 device 0483:5757 through its loader.", "korvel-cli"};
    std::vector<std::pair<const cli::Command*, CLI::App*>> commands;
    CLI::App* help = nullptr;
    std::string helpTopic;

    // The commands people may name (the station's worker is not one of them).
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& [command, app] : commands) {
            if (*command->summary) names.push_back(command->name);
        }
        return names;
    }
    CLI::App* Find(const std::string& name) const
    {
        for (const auto& [command, sub] : commands) {
            if (name == command->name) return sub;
        }
        return nullptr;
    }
};

// The first word on the command line that is not an option or an option's value.
std::string FirstWord(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--device" || word == "--json") {
            ++i;
            continue;
        }
        if (!word.empty() && word[0] != '-') return word;
    }
    return {};
}

std::string DidYouMean(const std::string& best) { return best.empty() ? "" : " Did you mean '" + best + "'?"; }

// What went wrong on the command line, said as a person would: an unknown
// command or option with the nearest one there is.
int UsageError(const Parser& parser, const CLI::ParseError& error, int argc, char** argv)
{
    const std::string word = FirstWord(argc, argv);
    const CLI::App* command = parser.Find(word);
    if (!word.empty() && command == nullptr) {
        std::fprintf(stderr, "korvel-cli: '%s' is not a command.%s Run 'korvel-cli help' for the list.\n", word.c_str(),
                     DidYouMean(cli::Suggest(word, parser.Names())).c_str());
        return cli::kExitUsage;
    }
    const CLI::App& where = command ? *command : parser.app;
    std::vector<std::string> options;
    for (const CLI::Option* option : where.get_options()) {
        for (const std::string& name : option->get_lnames()) options.push_back("--" + name);
        for (const std::string& name : option->get_snames()) options.push_back("-" + name);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string given = std::string(argv[i]).substr(0, std::string(argv[i]).find('='));
        if (given.size() < 2 || given[0] != '-' || std::find(options.begin(), options.end(), given) != options.end())
            continue;
        std::fprintf(stderr, "korvel-cli: '%s' is not an option of %s.%s Run 'korvel-cli help%s%s' for its options.\n",
                     given.c_str(), command ? word.c_str() : "korvel-cli",
                     DidYouMean(cli::Suggest(given, options)).c_str(), command ? " " : "", command ? word.c_str() : "");
        return cli::kExitUsage;
    }
    std::fprintf(stderr, "korvel-cli: %s\nRun 'korvel-cli help%s%s' for the usage.\n", error.what(), command ? " " : "",
                 command ? word.c_str() : "");
    return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    cli::PrepareConsole(argc, argv);  // UTF-8 in and out, also on Windows
#if !defined(_WIN32)
    // A record FIFO whose reader went away is a failed write to report, not a death mid-flash.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(KORVEL_TEST_HOOKS)
    // Test builds only: the pause after a reset (2000 ms) becomes what the
    // emulated device needs to come back, for tests that only pass through it.
    if (const char* cut = std::getenv("KORVEL_TEST_RESTART_PAUSE_MS")) {
        const std::uint32_t restartMs = static_cast<std::uint32_t>(std::strtoul(cut, nullptr, 10));
        plat::SetPauseFunction(
            [restartMs](std::uint32_t ms) { plat::SleepMilliseconds(ms == korvel::kRestartPauseMs ? restartMs : ms); });
    }
#endif
    cli::Options options;
    options.chinese = plat::UserReadsChinese();
    Parser parser;
    CLI::App& app = parser.app;
    app.set_version_flag("-V,--version", kVersion);
    app.require_subcommand(1);
    for (const cli::Command& command : cli::Commands()) {
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        if (!*command.summary) sub->group("");  // not for people: left out of help
        command.define(*sub, options);
        parser.commands.emplace_back(&command, sub);
    }
    parser.help = app.add_subcommand("help", "Print this help, or a command's (help COMMAND)");
    parser.help->add_option("COMMAND", parser.helpTopic, "The command");
    // The global options go before or after the command, and its help shows them.
    std::vector<std::pair<CLI::App*, bool>> places = {{&app, true}};
    for (const auto& [command, sub] : parser.commands) places.emplace_back(sub, command->talksToDevice);
    for (const auto& [where, device] : places) {
        if (device) {
            where->add_flag("--trace", options.trace,
                            "Print every frame to standard error, as the device's wire log has it");
            where->add_option("--device", options.device,
                              where == parser.Find("station")
                                  ? "Serve only the boards on these USB port paths (comma-separated)"
                                  : "Use only the device on this USB port path (see 'list')");
            // The worker takes its board's serial by an option of its own; list shows them all.
            if (where != parser.Find("device-job") && where != parser.Find("list")) {
                where->add_option("--serial", options.serial,
                                  where == parser.Find("station")
                                      ? "Serve only the boards with these USB serial numbers (comma-separated)"
                                      : "Use only the board with this USB serial number (see 'list')");
            }
        }
        where->add_flag("--quiet", options.quiet, "Print only the final result");
        where->add_option("--json", options.json,
                          "Append one JSON record a line per device or file to this file ('-': standard output)");
    }
    app.footer(Footer(nullptr));
    for (const auto& [command, sub] : parser.commands) sub->footer(Footer(command->exitCodes));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return UsageError(parser, e, argc, argv);
    }
    if (*parser.help) {
        if (parser.helpTopic.empty()) {
            // app.help() would describe the command just parsed, help itself.
            std::fputs(app.get_formatter()->make_help(&app, "korvel-cli", CLI::AppFormatMode::Normal).c_str(), stdout);
            return 0;
        }
        const CLI::App* topic = parser.Find(parser.helpTopic);
        if (topic == nullptr || topic->get_group().empty()) {
            std::fprintf(stderr, "korvel-cli: '%s' is not a command.%s\n", parser.helpTopic.c_str(),
                         DidYouMean(cli::Closest(parser.helpTopic, parser.Names())).c_str());
            return cli::kExitUsage;
        }
        std::fputs(topic->help("korvel-cli").c_str(), stdout);
        return 0;
    }

    // The record file first: a run whose record could not be kept touches no device.
    station::RecordLog records;
    if (std::string why; !records.Open(options.json, why)) {
        std::fprintf(stderr, "korvel-cli: cannot write records to %s: %s\n", options.json.c_str(), why.c_str());
        return cli::kExitCantCreate;
    }
    for (const auto& [command, sub] : parser.commands) {
        if (!*sub) continue;
        const int code = command->run(options, records);
        station::Ended();
        return code;
    }
    return cli::kExitUsage;
}
