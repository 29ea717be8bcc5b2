// korvel-cli: Korvel's procedures from a command line, for production lines,
// test rigs and machines without a display. Binds Strell exactly as the window
// does and runs the very same code.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "console_report.h"
#include "device_link.h"
#include "exit_codes.h"
#include "inspect.h"
#include "procedures.h"
#include "shell/framework_error.h"
#include "shell/module_manager.h"
#include "console.h"
#include "transport_tap.h"

namespace {

constexpr char kVersion[] = "korvel-cli 1.0.0.1";

constexpr char kFooter[] =
    "Exit codes:\n"
    "  0   success\n"
    "  64  bad usage\n"
    "  65  an input file that is missing, too short or malformed, or a module the update would not take\n"
    "  69  no transport, or no device reachable\n"
    "  74  the device refused or stopped answering during the work, or a file could not be read\n";

struct Options {
    std::string package = "STM32.fw";
    std::string hex = "JTAG.hex";
    std::string inspectFile;
    std::string device;
    bool trace = false;
    bool quiet = false;
};

// The Strell binding, for the life of one command, as the window has it.
struct Binding {
    Binding()
    {
        LoadComManager();
        if (theModuleManager.m_pComManager) theModuleManager.m_pComManager->Initialize(nullptr);
    }
    ~Binding() { UnloadComManager(); }
    IComManager* manager() const { return theModuleManager.m_pComManager; }
};

std::string TransportError(const cli::TappingManager& tap)
{
    if (tap.control() == nullptr) return {};
    char text[128] = {};
    tap.control()->LastError(text, sizeof text);
    return text;
}

// A plain line where the window would stop silently, or say nothing more than "failed".
void Explain(cli::ConsoleReport& report, const ProcedureResult& result, const cli::TappingManager& tap)
{
    switch (result.outcome) {
    case Outcome::Success:
        return;
    case Outcome::BlockRefused:
        report.Line("korvel-cli: block " + std::to_string(result.failedBlock) + " at 0x" + [&] {
            char a[16];
            std::snprintf(a, sizeof a, "%08X", result.failedAddress);
            return std::string(a);
        }() + " was not acknowledged (" + std::to_string(result.bytesAcknowledged) + " bytes written)");
        break;
    default:
        report.Line(std::string("korvel-cli: ") + Describe(result.outcome));
    }
    const std::string why = TransportError(tap);
    if (!why.empty() && (result.outcome == Outcome::DeviceUnreachable || !result.deviceAnswered)) {
        report.Line("korvel-cli: USB: " + why);
        if (why == "access denied" || why == "interface busy") {
            report.Line("korvel-cli: the device is attached but cannot be opened; is the udev rule "
                        "70-korvel.rules installed (and the device plugged in again since), "
                        "and is no other program using it?");
        }
    }
}

int RunProcedure(const Options& options, bool firmware)
{
    Binding binding;
    cli::TapOptions tapOptions;
    tapOptions.pinnedPort = options.device;
    if (options.trace) tapOptions.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    std::unique_ptr<cli::TappingManager> tap;
    if (binding.manager()) tap = std::make_unique<cli::TappingManager>(binding.manager(), tapOptions);
    cli::ConsoleReport report(stdout, cli::IsTerminal(stdout), options.quiet);
    ProcedureResult result;
    try {
        CDeviceLink link(tap.get());
        if (binding.manager() == nullptr) report.Line("korvel-cli: Strell is not beside the program: no transport");
        result = firmware ? UpgradeFirmware(link, report, plat::FromUtf8(options.package))
                          : UpdateDebugModule(link, tap.get(), report, plat::FromUtf8(options.hex));
        // While the link still holds the transport, whose failure text may say more.
        if (options.quiet) {
            // only the final result
        } else if (tap) {
            Explain(report, result, *tap);
        } else if (!result.ok()) {
            report.Line(std::string("korvel-cli: ") + Describe(result.outcome));
        }
    } catch (const CFrameworkException& error) {
        report.Line(std::string("korvel-cli: ") + error.what());
        return cli::kExitIo;
    }
    if (options.quiet) {
        std::printf("%s\n", result.ok() ? "done" : (std::string("failed: ") + Describe(result.outcome)).c_str());
    }
    return cli::ExitCodeFor(result);
}

int List()
{
    Binding binding;
    if (binding.manager() == nullptr) {
        std::fprintf(stderr, "korvel-cli: Strell is not beside the program: no transport\n");
        return cli::kExitUnavailable;
    }
    cli::TappingManager probe(binding.manager(), {});
    CDeviceLink finder(&probe);
    if (probe.control() == nullptr) {
        std::fprintf(stderr, "korvel-cli: the transport cannot list devices\n");
        return cli::kExitUnavailable;
    }
    char ports[4096] = {};
    probe.control()->ListPorts(ports, sizeof ports);
    std::string all = ports;
    if (all.empty()) {
        std::printf("no 0483:5757 device attached\n");
        return cli::kExitUnavailable;
    }
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\n', start);
        const std::string port = all.substr(start, end - start);
        start = end == std::string::npos ? all.size() : end + 1;
        cli::TappingManager pinned(binding.manager(), {port, {}});
        CDeviceLink link(&pinned);
        std::string state = "does not answer";
        if (link.Connect()) {
            std::uint8_t word[4] = {};
            std::uint32_t count = 4;
            if (link.QueryInfo(word, &count)) {
                const std::uint32_t mode = word[0] | word[1] << 8 | word[2] << 16 | std::uint32_t{word[3]} << 24;
                char text[64];
                std::snprintf(text, sizeof text, "mode word 0x%08X (%s)", mode,
                              (mode & 0xF0000000u) == 0x10000000u ? "loader" : "firmware");
                state = text;
            } else {
                state = "answers, but not its mode";
            }
            link.Disconnect();
        } else if (const std::string why = TransportError(pinned); !why.empty()) {
            state = "cannot be opened: " + why;
        }
        std::printf("0483:5757  port %-10s  %s\n", port.c_str(), state.c_str());
    }
    return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    cli::PrepareConsole(argc, argv);  // UTF-8 in and out, also on Windows
    Options options;
    CLI::App app{"Korvel: upgrades the software of the STM32 device 0483:5757 through its loader."};
    app.footer(kFooter);
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.add_flag("--trace", options.trace, "Print every frame to standard error, as the device's wire log has it");
    app.add_flag("--quiet", options.quiet, "Print only the final result");
    app.add_option("--device", options.device, "Use only the device on this USB port path (see 'list')");

    auto* firmware = app.add_subcommand("firmware", "Upgrade the device's firmware from a package");
    firmware->add_option("--package", options.package, "The package file (default: STM32.fw in the current directory)");
    auto* module = app.add_subcommand("debug-module", "Rewrite the device's debug module from an Intel HEX file");
    module->add_option("--hex", options.hex, "The hex file (default: JTAG.hex in the current directory)");
    auto* inspect = app.add_subcommand("inspect", "Say what Korvel would do with a package or hex file (no device)");
    inspect->add_option("FILE", options.inspectFile, "A firmware package or an Intel HEX file")->required();
    auto* list = app.add_subcommand("list", "List the attached 0483:5757 devices with their port paths and modes");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return cli::kExitUsage;
    }

    if (*firmware) return RunProcedure(options, true);
    if (*module) return RunProcedure(options, false);
    if (*list) return List();
    if (*inspect) {
        Binding binding;
        return cli::Inspect(options.inspectFile, binding.manager(), stdout);
    }
    return cli::kExitUsage;
}
