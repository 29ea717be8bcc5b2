#include "cli/run_one.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "binding/module_manager.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/inspect.h"
#include "station/interrupt.h"
#include "station/record.h"
#include "cli/transport_tap.h"
#include "link/device_link.h"
#include "platform/file.h"
#include "upgrade/error_text.h"
#include "platform/utf8.h"
#include "upgrade/failure_detail.h"
#include "upgrade/framework_error.h"

using namespace korvel;

namespace cli {

// The manager may be null: PortOfSerial, SeveralBoards and RunOne each test for that. One start
// here is matched by one unload in the destructor, and the class cannot be copied, so the unload
// comes once.
Binding::Binding() : m_manager(StartComManager()) {}
Binding::~Binding() { UnloadComManager(); }

// Without a control it returns the defaults, S_OK and empty texts, which Explain reads as no Open
// failure.
TransportState Transport(const TappingManager& tap)
{
    TransportState state;
    IUsbPortControl* control = tap.control();
    if (control == nullptr) return state;
    // Zeroed first, so that a call which writes nothing leaves an empty string to copy.
    char text[128] = {};
    control->LastError(text, sizeof text);
    state.text = text;
    control->LastErrorCode(&state.code);
    char openText[128] = {};
    control->OpenFailure(&state.openCode, openText, sizeof openText);
    state.openText = openText;
    return state;
}

namespace {

// What a failure is about, in both languages: the console says it in
// English, a station's tile and line in its operator's.
void Account(Ran& ran, const Options& options, bool firmware, const TappingManager& tap)
{
    if (ran.outcome == Outcome::Success) return;
    const TransportState transport = Transport(tap);
    FailureFacts facts;
    facts.result = &ran.result;
    facts.told = ran.outcome;
    facts.firmware = firmware;
    facts.path = firmware ? options.package : options.hex;
    facts.fileName = facts.path;
    // The Open's own failure where there was one, not a later transfer's "not open".
    facts.usb = transport.openCode < 0 ? transport.openText : transport.text;
    ran.detail = FailureDetail(facts, false);
    ran.detailZh = FailureDetail(facts, true);
}

// A file of the other procedure's kind, given to this one: which command takes it.
std::string OtherKind(const Options& options, bool firmware, Outcome told)
{
    const bool zh = options.chinese;
    if (firmware) {
        const bool unreadable = told == Outcome::PackageTooShort || told == Outcome::PackageOutsideFile;
        if (!unreadable || !LooksLikeHex(options.package)) return {};
        const std::string command = "'korvel-cli debug-module " + options.package + "'";
        return zh ? options.package + " 是 Intel HEX 文件：" + command + " 把它作为调试模块写入"
                  : options.package + " is an Intel HEX file: " + command + " writes it as the debug module";
    }
    const bool unreadable = told == Outcome::HexMalformed || told == Outcome::HexLoadFailed;
    if (!unreadable || LooksLikeHex(options.hex)) return {};
    try {
        if (LoadFirmwarePackage(plat::FromUtf8(options.hex)).error != PackageError::None) return {};
    } catch (const CFrameworkException&) {
        return {};
    }
    const std::string command = "'korvel-cli firmware " + options.hex + "'";
    return zh ? options.hex + " 是固件程序文件：" + command + " 写入它"
              : options.hex + " is a firmware package: " + command + " writes it";
}

// What the run came to, for the console: the specific account first (which
// block, which file, what the USB layer said), then the outcome the record
// keeps, with the next step. Nothing generic follows a specific reason.
void Explain(ConsoleReport& report, const Ran& ran, bool firmware, bool zh)
{
    if (ran.outcome == Outcome::Success) {
        if (firmware && ran.result.bytesAcknowledged == 0) report.Line(std::string("korvel-cli: ") + kNoImage);
        return;
    }
    if (!ran.otherKind.empty()) {
        // The reader's account, its reason and next step would send the user to mend a file that is fine.
        report.Line("korvel-cli: " + ran.otherKind + (zh ? "（" : " (") + Name(ran.outcome) + (zh ? "）" : ")"));
        return;
    }
    const std::string& detail = zh ? ran.detailZh : ran.detail;
    if (!detail.empty()) report.Line("korvel-cli: " + detail);
    report.Line("korvel-cli: " + Explained(ran.outcome, zh));
}

// The port the transport used, asked while the link still holds it.
std::string PortOf(const Options& options, const TappingManager* tap)
{
    // Without a transport to ask, or when it gives an empty path, the port falls back to --device,
    // which may itself be empty.
    if (tap == nullptr || tap->control() == nullptr) return options.device;
    char port[64] = {};
    tap->control()->PortPath(port, sizeof port);
    return *port ? port : options.device;
}

// A named port where nothing answered: what is attached instead.
// Whether the transport lists a device on `port` (true where it cannot tell).
bool PortListed(const std::string& port, IComManager* manager)
{
    TappingManager probe(manager, {});
    CDeviceLink finder(&probe);
    if (probe.control() == nullptr) return true;
    std::string text(16384, '\0');
    if (probe.control()->ListPorts(text.data(), static_cast<std::uint32_t>(text.size())) != S_OK) return true;
    return ("\n" + std::string(text.c_str())).find("\n" + port + "\n") != std::string::npos;
}

// `empty` (where given) says whether the port has no device at all.
std::string AttachedElsewhere(const std::string& port, IComManager* manager, bool* empty = nullptr)
{
    if (empty) *empty = false;
    const auto found = AttachedNow(manager);
    if (!found) return "korvel-cli: nothing answered on port " + port;
    for (const station::Attached& device : *found) {
        if (device.port == port) return "korvel-cli: the device on port " + port + " did not answer";
    }
    if (empty) *empty = true;
    if (found->empty()) return "korvel-cli: nothing is attached on port " + port + ", nor on any other";
    std::string ports;
    for (const station::Attached& device : *found) {
        ports += (ports.empty() ? "" : ", ") + device.port + " (" + station::SerialText(device.serial) + ")";
    }
    return "korvel-cli: nothing is attached on port " + port + "; attached: " + ports;
}

// The port of the attached board with --serial's serial number ("" when
// several carry it); said why not when there is none (or --device names
// another port).
std::optional<std::string> PortOfSerial(const Options& options, IComManager* manager)
{
    const auto found = manager ? AttachedNow(manager) : std::nullopt;
    std::string attached;
    std::optional<std::string> port;
    int matching = 0;
    if (manager && !found) {
        std::fprintf(stderr, "korvel-cli: the USB devices could not be listed; try again\n");
        return std::nullopt;
    }
    for (const station::Attached& device : found.value_or(std::vector<station::Attached>{})) {
        attached += (attached.empty() ? "" : ", ") + device.port + " (" + station::SerialText(device.serial) + ")";
        if (device.serial == options.serial && (options.device.empty() || options.device == device.port)) {
            port = device.port;
            ++matching;
        }
    }
    // Boards sharing the serial number: none is named, and the several-boards rule lists them.
    if (matching > 1) return std::string();
    if (port) return port;
    std::fprintf(stderr, "korvel-cli: attached: %s\n", attached.empty() ? "none" : attached.c_str());
    return std::nullopt;
}

// Several boards and none named: the run would write to whichever came
// first, so it names them and touches none.
bool SeveralBoards(const Options& options, IComManager* manager, bool firmware, station::RecordLog& records)
{
    if (!options.device.empty() || manager == nullptr) return false;
    const auto found = AttachedNow(manager);
    if (!found || found->size() < 2) return false;
    const std::vector<station::Attached>& devices = *found;
    std::fprintf(
        stderr,
        "korvel-cli: %zu 0483:5757 devices are attached; nothing was sent to any. Name one with --device PORT:\n",
        devices.size());
    nlohmann::json attached = nlohmann::json::array();
    for (const station::Attached& device : devices) {
        std::fprintf(stderr, "  --device %-10s %s\n", device.port.c_str(), station::SerialText(device.serial).c_str());
        attached.push_back({{"port", device.port}, {"serial", station::SerialField(device.serial)}});
    }
    std::fprintf(stderr, "korvel-cli: 'korvel-cli list' says which mode each runs\n");
    const std::string why = std::to_string(devices.size()) + " devices are attached and none was named";
    Keep(records,
         {{"time", station::UtcNow()},
          {"port", nullptr},
          {"serial", nullptr},
          {"procedure", firmware ? "firmware" : "debug-module"},
          {"outcome", {{"name", Name(Outcome::SeveralDevices)}, {"text", why}}},
          {"exitCode", kExitUsage},
          {"seconds", 0},
          {"bytesAcknowledged", 0},
          {"devices", attached}},
         kExitUsage);
    return true;
}

}  // namespace

Ran RunOne(const Options& options, bool firmware, IComManager* manager, ConsoleReport& report,
           std::function<void(char)> onReset, BoardEvidence* evidence)
{
    const auto started = std::chrono::steady_clock::now();
    BoardEvidence own;
    if (!options.serial.empty()) own.chosen = options.serial;
    own.serialsChange = options.serialsChange;
    TapOptions tapOptions;
    tapOptions.pinnedPort = options.device;
    tapOptions.evidence = evidence ? evidence : &own;
    tapOptions.onReset = std::move(onReset);
    if (options.trace) tapOptions.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    std::unique_ptr<TappingManager> tap;
    if (manager) tap = std::make_unique<TappingManager>(manager, tapOptions);
    Ran ran;
    try {
        CDeviceLink link(tap.get());
        const PackageHold hold = options.sharedPackage ? PackageHold::Shared : PackageHold::Exclusive;
        ran.result = firmware ? UpgradeFirmware(link, report, plat::FromUtf8(options.package), hold)
                              : UpdateDebugModule(link, tap.get(), report, plat::FromUtf8(options.hex));
        ran.outcome = Refine(ran.result, link, manager != nullptr);
        ran.exitCode = ExitCodeFor(ran.outcome);
        ran.port = PortOf(options, tap.get());
        if (tap) ran.serial = tap->Serial();
        ran.evidence = *tapOptions.evidence;
        // While the link still holds the transport, whose failure text may say more.
        if (tap) Account(ran, options, firmware, *tap);
        ran.otherKind = OtherKind(options, firmware, ran.outcome);
        if (options.quiet) {
            // only the final result
        } else if (tap) {
            Explain(report, ran, firmware, options.chinese);
        } else if (!ran.result.ok()) {
            report.Line("korvel-cli: " + Explained(ran.outcome, options.chinese));
        }
    } catch (const CFrameworkException& error) {
        report.Line(std::string("korvel-cli: ") + error.what());
        ran.error = error.what();
        ran.exitCode = kExitIo;
    }
    if (ran.port.empty()) ran.port = options.device;
    ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return ran;
}

nlohmann::json Record(const Ran& ran, const std::string& procedure)
{
    ProcedureResult told = ran.result;
    told.outcome = ran.outcome;
    nlohmann::json record = station::ResultRecord(ran.port, ran.serial, procedure, told, ran.exitCode, ran.seconds);
    AddEvidence(record, ran.evidence);
    if (!ran.error.empty()) record["outcome"] = {{"name", Name(Outcome::ReadError)}, {"text", ran.error}};
    if (ran.outcome == Outcome::Interrupted) {
        record["outcome"]["text"] = "stopped between blocks: " + InterruptedText(procedure != "debug-module");
    }
    if (!ran.detail.empty()) record["detail"] = ran.detail;
    return record;
}

// What the board showed in each mode it was met in; a mode not met is left out.
void AddEvidence(nlohmann::json& record, const BoardEvidence& evidence)
{
    if (evidence.firmware) record["firmwareSerial"] = station::SerialField(*evidence.firmware);
    if (evidence.loader) record["loaderSerial"] = station::SerialField(*evidence.loader);
    if (evidence.refused) record["otherBoard"] = {{"serial", station::SerialField(*evidence.refused)}};
    if (evidence.changed) record["serialChanged"] = true;
}

int Keep(station::RecordLog& records, const nlohmann::json& record, int exitCode, std::string* lost)
{
    std::string why;
    if (records.Append(record, why)) return exitCode;
    std::fprintf(stderr, "korvel-cli: the record could not be written to %s: %s\n", records.path().c_str(),
                 why.c_str());
    if (lost != nullptr) *lost = records.path() + ": " + why;
    return exitCode == kExitOk ? kExitCantCreate : exitCode;
}

// The loader acknowledges each block but cannot read back, and the line says so.
std::string SuccessLine(const Ran& ran, bool firmware)
{
    const ProcedureResult& r = ran.result;
    char line[400];
    const std::string what = firmware ? "the firmware" : "the debug module";
    const std::string where = "port " + ran.port + " " + station::SerialText(ran.serial);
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

std::optional<std::vector<station::Attached>> AttachedNow(IComManager* manager, HRESULT* listed)
{
    TappingManager probe(manager, {});
    CDeviceLink finder(&probe);
    if (probe.control() == nullptr) return std::nullopt;
    HRESULT answer = S_OK;
    std::vector<station::Attached> devices = station::ListAttached(probe.control(), &answer);
    if (listed) *listed = answer;
    // A look that failed tells nothing of the bus; a device that came and went is not attached.
    if (answer != S_OK) return std::nullopt;
    devices.erase(std::remove_if(devices.begin(), devices.end(), [](const station::Attached& d) { return d.gone; }),
                  devices.end());
    return devices;
}

int RunProcedure(const Options& given, bool firmware, station::RecordLog& records)
{
    station::InstallInterruptHandlers(
        "\nkorvel-cli: finishing the write so that the device is not left half written; "
        "Ctrl-C again stops between blocks\n");
    Binding binding;
    Options options = given;
    if (!options.serial.empty()) {
        // The board by its serial number: its port now, and the serial checked
        // again after each restart, so another board is never written instead.
        const std::optional<std::string> port = PortOfSerial(options, binding.manager());
        if (!port) {
            Ran ran;
            ran.outcome = Outcome::DeviceUnreachable;
            ran.exitCode = ExitCodeFor(ran.outcome);
            ran.serial = options.serial;
            const std::string why = "no board with serial number " + plat::Printable(options.serial) + " is attached" +
                                    (options.device.empty() ? "" : " on port " + options.device);
            if (options.chinese) {
                std::fprintf(
                    stderr,
                    "korvel-cli: 没有连接序列号为 %s 的设备%s（%s）；下一步：请插入该设备，或指定已连接的设备\n",
                    plat::Printable(options.serial).c_str(),
                    options.device.empty() ? "" : ("（端口 " + options.device + "）").c_str(), Name(ran.outcome));
            } else {
                std::fprintf(stderr, "korvel-cli: %s (%s); next: plug it in, or name one attached\n", why.c_str(),
                             Name(ran.outcome));
            }
            nlohmann::json record = Record(ran, firmware ? "firmware" : "debug-module");
            record["outcome"]["text"] = why;
            return Keep(records, record, ran.exitCode);
        }
        options.device = *port;
    }
    if (SeveralBoards(options, binding.manager(), firmware, records)) return kExitUsage;
    // Progress and reasons on standard error; the result alone on standard output.
    std::string result;
    {
        ConsoleReport report(stderr, plat::IsTerminal(stderr), options.quiet);
        // An empty port is said at once, not only after the tries for a device to answer there.
        // Asked of the ports alone (no device is opened for its serial number),
        // so a run whose port is there pays next to nothing for it.
        bool emptyBefore = false;
        if (!options.device.empty() && !options.quiet && binding.manager() != nullptr &&
            !PortListed(options.device, binding.manager())) {
            const std::string elsewhere = AttachedElsewhere(options.device, binding.manager(), &emptyBefore);
            if (emptyBefore) report.Line(elsewhere + "; waiting 2 s for a device to answer there");
        }
        const Ran ran = RunOne(options, firmware, binding.manager(), report);
        if (ran.outcome == Outcome::DeviceUnreachable && !options.device.empty() && !options.quiet) {
            bool empty = false;
            const std::string elsewhere = AttachedElsewhere(options.device, binding.manager(), &empty);
            if (!(empty && emptyBefore)) report.Line(elsewhere);
        }
        const std::string where =
            "port " + (ran.port.empty() ? std::string("?") : ran.port) + " " + station::SerialText(ran.serial) + ": ";
        if (options.quiet) {
            result = where + (ran.exitCode == 0
                                  ? std::string("done")
                                  : std::string("failed: ") + Describe(ran.outcome) + " (" + Name(ran.outcome) + ")");
        } else if (ran.exitCode == 0) {
            result = SuccessLine(ran, firmware);
        }
        const int exitCode = Keep(records, Record(ran, firmware ? "firmware" : "debug-module"), ran.exitCode);
        if (!result.empty()) std::printf("%s\n", result.c_str());
        return exitCode;
    }
}

}  // namespace cli
