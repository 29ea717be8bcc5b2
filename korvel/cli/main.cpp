// korvel-cli: Korvel's procedures from a command line, for production lines,
// test rigs and machines without a display. Binds Strell exactly as the window
// does and runs the very same code.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "binding/module_manager.h"
#include "cli/console.h"
#include "cli/attached.h"
#include "cli/console_report.h"
#include "cli/exit_codes.h"
#include "cli/inspect.h"
#include "cli/interrupt.h"
#include "cli/record.h"
#include "cli/station.h"
#include "cli/transport_tap.h"
#include "cli/worker_protocol.h"
#include "link/device_link.h"
#include "platform/pause.h"
#include "upgrade/error_text.h"
#include "upgrade/framework_error.h"
#include "upgrade/procedures.h"

using namespace korvel;

namespace {

constexpr char kVersion[] = "korvel-cli 1.0.0.1";

constexpr char kFooter[] =
    "Exit codes:\n"
    "  0   success\n"
    "  64  bad usage\n"
    "  65  an input file that is missing, too short or malformed, or a module the update would not take\n"
    "  69  no transport, or no device reachable\n"
    "  73  the record file (--json) cannot be opened or written\n"
    "  74  the device refused or stopped answering during the work, or a file could not be read\n"
    "  130 stopped between blocks by a second Ctrl-C (the device is in its loader: run again to finish)\n";

// What an interrupted procedure left on the device: the firmware upgrade
// stops in the loader, the debug-module update still resets into the firmware.
std::string InterruptedText(bool firmware)
{
    return firmware ? "the device is in its loader, half written; running firmware again finishes it"
                    : "the device was reset into its firmware; its debug module is half written: run debug-module "
                      "again";
}

struct Options {
    std::string package = plat::ToUtf8(kPackageFileName);
    std::string hex = plat::ToUtf8(kHexFileName);
    std::string inspectFile;
    std::string device;
    std::string json;
    std::string serial;          // device-job: the board's serial number, "" when it has none
    int attempt = 0;             // device-job: the how-manyth job for this serial number
    bool sharedPackage = false;  // device-job: the station's copy, read by all its workers
    std::string expectSha256;    // station: PACKAGE[,MODULE]
    bool again = false;          // station: also boards the record log says passed
    int maxDevices = 0;
    bool trace = false;
    bool quiet = false;
};

// The Strell binding, for the life of one command, as the window has it.
struct Binding {
    Binding() : m_manager(StartComManager()) {}
    ~Binding() { UnloadComManager(); }
    IComManager* manager() const { return m_manager; }

private:
    IComManager* m_manager;
};

// What the transport says of its last failure, and of its last Open's.
struct TransportState {
    HRESULT code = S_OK;
    std::string text;
    HRESULT openCode = S_OK;
    std::string openText;
};

TransportState Transport(const cli::TappingManager& tap)
{
    TransportState state;
    IUsbPortControl* control = tap.control();
    if (control == nullptr) return state;
    char text[128] = {};
    control->LastError(text, sizeof text);
    state.text = text;
    control->LastErrorCode(&state.code);
    char openText[128] = {};
    control->OpenFailure(&state.openCode, openText, sizeof openText);
    state.openText = openText;
    return state;
}

// What the run came to, for the console: the specific account first (which
// block, which file, what the USB layer said), then the outcome the record
// keeps, with the next step. Nothing generic follows a specific reason.
void Explain(cli::ConsoleReport& report, const ProcedureResult& result, Outcome told, const Options& options,
             bool firmware, const cli::TappingManager& tap)
{
    const TransportState transport = Transport(tap);
    // The Open's own failure where there was one, not a later transfer's "not open".
    const std::string usb = transport.openCode < 0 ? transport.openText : transport.text;
    const std::string written = " (" + std::to_string(result.bytesAcknowledged) + " bytes written)";
    const std::string block = "block " + std::to_string(result.failedBlock) + " at " + Hex32(result.failedAddress);
    std::string detail;
    switch (told) {
    case Outcome::Success:
        if (firmware && result.bytesAcknowledged == 0) report.Line(std::string("korvel-cli: ") + cli::kNoImage);
        return;
    case Outcome::BlockRefused:
        detail = block + " was not acknowledged: " + ExchangeText(result.exchange) + written;
        break;
    case Outcome::DeviceGone: detail = "the device went away during " + block + written; break;
    case Outcome::Interrupted: detail = "stopped before " + block + written + ": " + InterruptedText(firmware); break;
    case Outcome::ExtraAnswers:
        detail = (result.bytesAcknowledged ? std::to_string(result.bytesAcknowledged) + " bytes acknowledged"
                                           : std::string("before any block")) +
                 "; the device " + (firmware ? "stays in its loader" : "was reset into its firmware");
        break;
    case Outcome::FinishRefused:
        detail = "the end of programming was not acknowledged: " + ExchangeText(result.exchange);
        break;
    case Outcome::HexLoadFailed:
    case Outcome::HexMalformed:
    case Outcome::HexUnreadable: detail = DescribeHexFault(options.hex, result.hexFault); break;
    case Outcome::PackageUnopenable:
    case Outcome::PackageMissing:
    case Outcome::PackageNoAccess:
    case Outcome::PackageNotRegular:
    case Outcome::PackageTooLarge:
    case Outcome::PackageHeld: detail = options.package + " " + plat::FileErrorText(result.fileError); break;
    case Outcome::DeviceBusy:
    case Outcome::NoAccess:
    case Outcome::WinUsbMissing:
    case Outcome::UsbUnavailable:
    case Outcome::DeviceUnreachable:
        if (!usb.empty()) detail = "USB: " + usb;
        break;
    default: break;
    }
    if (!detail.empty()) report.Line("korvel-cli: " + detail);
    report.Line(std::string("korvel-cli: ") + Describe(told) + " (" + Name(told) + "); next: " + Row(told).nextEn);
}

// The port the transport used, asked while the link still holds it.
std::string PortOf(const Options& options, const cli::TappingManager* tap)
{
    if (tap == nullptr || tap->control() == nullptr) return options.device;
    char port[64] = {};
    tap->control()->PortPath(port, sizeof port);
    return *port ? port : options.device;
}

// One procedure's run, and what the records say of it.
struct Ran {
    ProcedureResult result;              // the procedure's own outcome
    Outcome outcome = Outcome::Success;  // made exact by the files and the transport: what the user is told
    int exitCode = 0;
    double seconds = 0;
    std::string port;
    std::string serial;
    std::string error;  // a file that could not be read: the framework's own report
};

Ran RunOne(const Options& options, bool firmware, IComManager* manager, cli::ConsoleReport& report,
           std::function<void(char)> onReset = {})
{
    const auto started = std::chrono::steady_clock::now();
    cli::TapOptions tapOptions;
    tapOptions.pinnedPort = options.device;
    tapOptions.expectedSerial = options.serial;
    tapOptions.onReset = std::move(onReset);
    if (options.trace) tapOptions.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    std::unique_ptr<cli::TappingManager> tap;
    if (manager) tap = std::make_unique<cli::TappingManager>(manager, tapOptions);
    Ran ran;
    try {
        CDeviceLink link(tap.get());
        const PackageHold hold = options.sharedPackage ? PackageHold::Shared : PackageHold::Exclusive;
        ran.result = firmware ? UpgradeFirmware(link, report, plat::FromUtf8(options.package), hold)
                              : UpdateDebugModule(link, tap.get(), report, plat::FromUtf8(options.hex));
        ran.outcome = Refine(ran.result, link, manager != nullptr);
        ran.exitCode = cli::ExitCodeFor(ran.outcome);
        ran.port = PortOf(options, tap.get());
        if (tap) ran.serial = tap->Serial();
        // While the link still holds the transport, whose failure text may say more.
        if (options.quiet) {
            // only the final result
        } else if (tap) {
            Explain(report, ran.result, ran.outcome, options, firmware, *tap);
        } else if (!ran.result.ok()) {
            report.Line(std::string("korvel-cli: ") + Describe(ran.outcome) + " (" + Name(ran.outcome) +
                        "); next: " + Row(ran.outcome).nextEn);
        }
    } catch (const CFrameworkException& error) {
        report.Line(std::string("korvel-cli: ") + error.what());
        ran.error = error.what();
        ran.exitCode = cli::kExitIo;
    }
    if (ran.port.empty()) ran.port = options.device;
    ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return ran;
}

nlohmann::json Record(const Ran& ran, const std::string& procedure)
{
    ProcedureResult told = ran.result;
    told.outcome = ran.outcome;
    nlohmann::json record = cli::ResultRecord(ran.port, ran.serial, procedure, told, ran.exitCode, ran.seconds);
    if (!ran.error.empty()) record["outcome"] = {{"name", Name(Outcome::ReadError)}, {"text", ran.error}};
    if (ran.outcome == Outcome::Interrupted) {
        record["outcome"]["text"] = "stopped between blocks: " + InterruptedText(procedure != "debug-module");
    }
    return record;
}

// The run's record file, opened before any device is touched.
cli::RecordLog g_records;

// Writes the record; a record that could not be written turns a success into exit 73.
int Keep(const nlohmann::json& record, int exitCode)
{
    std::string why;
    if (g_records.Append(record, why)) return exitCode;
    std::fprintf(stderr, "korvel-cli: the record could not be written to %s: %s\n", g_records.path().c_str(),
                 why.c_str());
    return exitCode == cli::kExitOk ? cli::kExitCantCreate : exitCode;
}

// What a success wrote where, in one line: the loader acknowledges each block
// but cannot read back, and the line says so.
std::string SuccessLine(const Ran& ran, bool firmware)
{
    const ProcedureResult& r = ran.result;
    char line[400];
    const std::string what = firmware ? "the firmware" : "the debug module";
    const std::string where = "port " + ran.port + " " + cli::SerialText(ran.serial);
    if (r.bytesAcknowledged == 0) {
        std::snprintf(line, sizeof line, "korvel-cli: %s: no bytes to write; programming ended on %s in %.1f s",
                      what.c_str(), where.c_str(), ran.seconds);
    } else {
        std::snprintf(line, sizeof line,
                      "korvel-cli: wrote %s, %u bytes to %s..%s (SHA-256 %.12s...), on %s in %.1f s; "
                      "acknowledged by the loader (the protocol has no read-back)",
                      what.c_str(), r.bytesAcknowledged, Hex32(r.address).c_str(),
                      Hex32(r.address + r.bytesAcknowledged - 1).c_str(), r.sha256.c_str(), where.c_str(), ran.seconds);
    }
    return line;
}

// The matching devices attached now, as the transport lists them without
// opening any; nothing when the transport cannot list.
std::optional<std::vector<cli::Attached>> AttachedNow(IComManager* manager)
{
    cli::TappingManager probe(manager, {});
    CDeviceLink finder(&probe);
    if (probe.control() == nullptr) return std::nullopt;
    return cli::ListAttached(probe.control());
}

// Several boards and none named: the run would write to whichever came
// first, so it names them and touches none.
bool SeveralBoards(const Options& options, IComManager* manager, bool firmware)
{
    if (!options.device.empty() || manager == nullptr) return false;
    const auto found = AttachedNow(manager);
    if (!found || found->size() < 2) return false;
    const std::vector<cli::Attached>& devices = *found;
    std::printf(
        "korvel-cli: %zu 0483:5757 devices are attached; nothing was sent to any. Name one with --device PORT:\n",
        devices.size());
    nlohmann::json attached = nlohmann::json::array();
    for (const cli::Attached& device : devices) {
        std::printf("  --device %-10s %s\n", device.port.c_str(), cli::SerialText(device.serial).c_str());
        attached.push_back({{"port", device.port}, {"serial", cli::SerialField(device.serial)}});
    }
    std::printf("korvel-cli: 'korvel-cli list' says which mode each runs\n");
    const std::string why = std::to_string(devices.size()) + " devices are attached and none was named";
    Keep({{"time", cli::UtcNow()},
          {"port", nullptr},
          {"serial", nullptr},
          {"procedure", firmware ? "firmware" : "debug-module"},
          {"outcome", {{"name", Name(Outcome::SeveralDevices)}, {"text", why}}},
          {"exitCode", cli::kExitUsage},
          {"seconds", 0},
          {"bytesAcknowledged", 0},
          {"devices", attached}},
         cli::kExitUsage);
    return true;
}

int RunProcedure(const Options& options, bool firmware)
{
    cli::InstallInterruptHandlers(
        "\nkorvel-cli: finishing the write so that the device is not left half written; "
        "Ctrl-C again stops between blocks\n");
    Binding binding;
    if (SeveralBoards(options, binding.manager(), firmware)) return cli::kExitUsage;
    cli::ConsoleReport report(stdout, cli::IsTerminal(stdout), options.quiet);
    const Ran ran = RunOne(options, firmware, binding.manager(), report);
    if (ran.exitCode == 0 && !options.quiet) report.Line(SuccessLine(ran, firmware));
    if (options.quiet) {
        std::printf("%s\n", ran.exitCode == 0 ? "done" : (std::string("failed: ") + Describe(ran.outcome)).c_str());
    }
    return Keep(Record(ran, firmware ? "firmware" : "debug-module"), ran.exitCode);
}

// After the firmware's last restart: the device is let go, and waited for
// until it answers again (as an operator waits before the second button).
void AwaitReturn(const Options& options, IComManager* manager)
{
    cli::TappingManager pinned(manager, {options.device, {}, options.serial, {}});
    CDeviceLink link(&pinned);
    for (std::uint32_t waited = 0; waited < kRestartPauseMs + kRestartGraceMs; waited += kRestartRetryMs) {
        plat::Pause(kRestartRetryMs);
        if (link.Connect()) break;
    }
    link.Disconnect();
}

// What a worker tells the station as it goes (cli/worker_protocol.h).
class WorkerReport final {
public:
    void Base(std::uint32_t bytes) { m_base = bytes; }
    void Progress(std::int32_t position)
    {
        if (position <= 0) return;  // the bar's reset at the end is no news
        Line(cli::worker::ProgressLine(m_base + static_cast<std::uint32_t>(position)));
    }
    // Before the reset goes out: the station then knows the board's next
    // arrival is its return, whenever the bus shows it.
    void Restart() { Line(cli::worker::kRestart); }
    void Record(const nlohmann::json& record) { Line(cli::worker::RecordLine(record)); }

private:
    static void Line(const std::string& line)
    {
        // A station that died closed the pipe: the job goes on, its record goes to the log.
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    std::uint32_t m_base = 0;
};

// The station's worker for one device: the firmware, then the debug module
// when there is one; one record of both, written to the record log by the
// worker itself, so that it survives the station, and handed to the station.
int DeviceJob(const Options& options, bool withModule)
{
    cli::InstallInterruptHandlers(nullptr);
    Binding binding;
    cli::ConsoleReport report(stderr, false, true);
    WorkerReport worker;
    report.OnProgress([&](std::int32_t position) { worker.Progress(position); });
    const auto restart = [&](char) { worker.Restart(); };
    const Ran firmware = RunOne(options, true, binding.manager(), report, restart);
    const std::string procedure = withModule ? "firmware+debug-module" : "firmware";
    nlohmann::json record = Record(firmware, procedure);
    if (options.attempt > 0) record["attempt"] = options.attempt;
    if (firmware.exitCode != 0 || !withModule) {
        worker.Record(record);
        return Keep(record, firmware.exitCode);
    }
    // The firmware's record, with the module's outcome and the two together.
    AwaitReturn(options, binding.manager());
    worker.Base(firmware.result.bytesAcknowledged);
    const Ran module = RunOne(options, false, binding.manager(), report, restart);
    const nlohmann::json last = Record(module, procedure);
    for (const char* field : {"time", "outcome", "exitCode", "failedBlock", "failedAddress"}) {
        if (last.contains(field)) record[field] = last[field];
    }
    if (module.outcome == Outcome::Interrupted) {
        record["outcome"]["text"] =
            "stopped between blocks of the debug module: the firmware is complete; " + InterruptedText(false);
    }
    record["bytesAcknowledged"] = firmware.result.bytesAcknowledged + module.result.bytesAcknowledged;
    record["seconds"] = cli::RoundSeconds(firmware.seconds + module.seconds);
    if (!module.result.sha256.empty()) record["moduleSha256"] = module.result.sha256;
    worker.Record(record);
    return Keep(record, module.exitCode);
}

int List()
{
    Binding binding;
    if (binding.manager() == nullptr) {
        std::fprintf(stderr, "korvel-cli: Strell is not beside the program: no transport\n");
        return cli::kExitUnavailable;
    }
    const auto attached = AttachedNow(binding.manager());
    if (!attached) {
        std::fprintf(stderr, "korvel-cli: the transport cannot list devices\n");
        return cli::kExitUnavailable;
    }
    const std::vector<cli::Attached>& devices = *attached;
    if (devices.empty()) {
        std::printf("no 0483:5757 device attached\n");
        const nlohmann::json record = {{"time", cli::UtcNow()},
                                       {"port", nullptr},
                                       {"serial", nullptr},
                                       {"procedure", "list"},
                                       {"state", "no 0483:5757 device attached"}};
        return Keep(record, cli::kExitUnavailable);
    }
    for (const cli::Attached& device : devices) {
        cli::TappingManager pinned(binding.manager(), {device.port, {}, {}, {}});
        CDeviceLink link(&pinned);
        std::string state = "does not answer";
        if (link.Connect()) {
            std::uint32_t mode = 0;
            if (link.QueryModeWord(&mode)) {
                state = "mode word " + Hex32(mode) + (CDeviceLink::IsLoaderWord(mode) ? " (loader)" : " (firmware)");
            } else {
                state = "answers, but not its mode";
            }
            link.Disconnect();
        } else if (const TransportState why = Transport(pinned); !why.openText.empty()) {
            state = "cannot be opened: " + why.openText;
        }
        std::printf("0483:5757  port %-10s  %-18s  %s\n", device.port.c_str(), cli::SerialText(device.serial).c_str(),
                    state.c_str());
        const nlohmann::json record = {{"time", cli::UtcNow()},
                                       {"port", device.port},
                                       {"serial", cli::SerialField(device.serial)},
                                       {"procedure", "list"},
                                       {"state", state}};
        if (Keep(record, 0) != 0) return cli::kExitCantCreate;
    }
    return cli::kExitOk;
}

// The commands people may name (the station's worker is not one of them).
const CLI::App* Command(const CLI::App& app, const std::string& name)
{
    for (const CLI::App* command : app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
        if (command->get_name() == name) return command;
    }
    return nullptr;
}

// The first word on the command line that is not an option or an option's value.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--device" || word == "--json") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        return Command(app, word) == nullptr && word != "device-job" ? word : std::string();
    }
    return {};
}

std::size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " Did you mean 'firmware'?" for a word a slip away from a command, or nothing.
std::string Suggestion(const CLI::App& app, const std::string& word)
{
    std::string best;
    std::size_t bestDistance = 3;  // more than two slips is another word
    for (const CLI::App* command : app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
        const std::size_t distance = EditDistance(word, command->get_name());
        if (distance < bestDistance) {
            best = command->get_name();
            bestDistance = distance;
        }
    }
    return best.empty() ? std::string() : " Did you mean '" + best + "'?";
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
            [restartMs](std::uint32_t ms) { plat::SleepMilliseconds(ms == kRestartPauseMs ? restartMs : ms); });
    }
#endif
    Options options;
    // Named, so that the usage line says the command rather than the path it was started by.
    CLI::App app{"Korvel: upgrades the software of the STM32 device 0483:5757 through its loader.", "korvel-cli"};
    app.set_version_flag("-V,--version", kVersion);
    app.require_subcommand(1);

    auto* firmware = app.add_subcommand("firmware", "Upgrade the device's firmware from a package");
    firmware->add_option("--package", options.package, "The package file (default: STM32.fw in the current directory)");
    auto* module = app.add_subcommand("debug-module", "Rewrite the device's debug module from an Intel HEX file");
    module->add_option("--hex", options.hex, "The hex file (default: JTAG.hex in the current directory)");
    auto* inspect = app.add_subcommand("inspect", "Say what Korvel would do with a package or hex file (no device)");
    inspect->add_option("FILE", options.inspectFile, "A firmware package or an Intel HEX file")->required();
    auto* list = app.add_subcommand("list", "List the attached 0483:5757 devices with their port paths and modes");
    auto* station = app.add_subcommand(
        "station", "Upgrade every 0483:5757 device plugged in, as it arrives, several at once, until Ctrl-C");
    station->add_option("--package", options.package, "The package file")->required();
    auto* stationHex = station->add_option("--hex", options.hex, "Also the debug module from this Intel HEX file");
    station->add_option("--max-devices", options.maxDevices, "End after this many boards have been taken (1 or more)")
        ->check(CLI::Validator(
            [](const std::string& value) {
                long long n = 0;
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
                return error == std::errc() && end == value.data() + value.size() && n >= 1
                           ? std::string()
                           : "must be a whole number, 1 or more (not " + value + ")";
            },
            "N", "count"));
    station->add_flag("--again", options.again,
                      "Also upgrade the boards whose serial numbers the record file says passed with this package");
    station
        ->add_option("--expect-sha256", options.expectSha256,
                     "Refuse to start unless the package (and the module) have these SHA-256 hashes")
        ->type_name("PACKAGE[,MODULE]");
    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Print this help, or a command's (help COMMAND)");
    help->add_option("COMMAND", helpTopic, "The command");
    // The station's worker for one device; not for people.
    auto* job = app.add_subcommand("device-job", "");
    job->group("");
    job->add_option("--package", options.package)->required();
    auto* jobHex = job->add_option("--hex", options.hex);
    job->add_option("--serial", options.serial);
    job->add_option("--attempt", options.attempt);

    // The global options go before or after the subcommand, and its help shows them.
    for (CLI::App* where : {&app, firmware, module, inspect, list, station, job}) {
        where->add_flag("--trace", options.trace,
                        "Print every frame to standard error, as the device's wire log has it");
        where->add_flag("--quiet", options.quiet, "Print only the final result");
        where->add_option("--device", options.device,
                          where == station ? "Serve only the boards on these USB port paths (comma-separated)"
                                           : "Use only the device on this USB port path (see 'list')");
        where->add_option("--json", options.json,
                          "Append one JSON record a line per device or file to this file ('-': standard output)");
        where->footer(kFooter);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (const std::string word = UnknownCommand(app, argc, argv); !word.empty()) {
            std::fprintf(stderr, "korvel-cli: '%s' is not a command.%s Run 'korvel-cli help' for the list.\n",
                         word.c_str(), Suggestion(app, word).c_str());
            return cli::kExitUsage;
        }
        app.exit(e);
        return cli::kExitUsage;
    }
    if (*help) {
        if (helpTopic.empty()) {
            // app.help() would describe the command just parsed, help itself.
            std::fputs(app.get_formatter()->make_help(&app, "korvel-cli", CLI::AppFormatMode::Normal).c_str(), stdout);
            return 0;
        }
        const CLI::App* topic = Command(app, helpTopic);
        if (topic == nullptr) {
            std::fprintf(stderr, "korvel-cli: '%s' is not a command.%s\n", helpTopic.c_str(),
                         Suggestion(app, helpTopic).c_str());
            return cli::kExitUsage;
        }
        std::fputs(topic->help("korvel-cli").c_str(), stdout);
        return 0;
    }

    // The record file first: a run whose record could not be kept touches no device.
    if (std::string why; !g_records.Open(options.json, why)) {
        std::fprintf(stderr, "korvel-cli: cannot write records to %s: %s\n", options.json.c_str(), why.c_str());
        return cli::kExitCantCreate;
    }
    if (*firmware) return RunProcedure(options, true);
    if (*module) return RunProcedure(options, false);
    if (*list) return List();
    if (*station) {
        Binding binding;
        cli::StationOptions stationOptions;
        stationOptions.package = options.package;
        if (stationHex->count() > 0) stationOptions.hex = options.hex;
        stationOptions.maxDevices = options.maxDevices;
        stationOptions.ports = options.device;
        stationOptions.trace = options.trace;
        stationOptions.quiet = options.quiet;
        stationOptions.expectSha256 = options.expectSha256;
        stationOptions.again = options.again;
        return cli::RunStation(stationOptions, binding.manager(), g_records);
    }
    if (*job) {
        options.sharedPackage = true;
        return DeviceJob(options, jobHex->count() > 0);
    }
    if (*inspect) {
        Binding binding;
        nlohmann::json record;
        const int code = cli::Inspect(options.inspectFile, binding.manager(), stdout, record);
        record["time"] = cli::UtcNow();
        record["procedure"] = "inspect";
        record["exitCode"] = code;
        return Keep(record, code);
    }
    return cli::kExitUsage;
}
