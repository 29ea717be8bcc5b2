#include "cli/station.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/attached.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/process.h"
#include "cli/record.h"
#include "platform/file.h"
#include "upgrade/error_text.h"
#include "upgrade/framework_error.h"
#include "upgrade/procedures.h"
#include "upgrade/sha256.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kScanPeriod = std::chrono::milliseconds(200);  // a look at the bus
constexpr auto kReapPeriod = std::chrono::milliseconds(20);   // a look at the workers
// After its worker ended, a port expects its board back from the restart the
// procedure caused for as long as the procedures themselves wait for a restart.
constexpr auto kReturnWait = std::chrono::milliseconds(korvel::kRestartPauseMs + korvel::kRestartGraceMs);

// The inputs, read and checked once: a bad file ends the station before any
// device is touched. Each worker gets its own copy of the very same bytes.
struct Inputs {
    std::vector<std::uint8_t> package;
    std::vector<std::uint8_t> hex;
    std::uint32_t imageLength = 0;
    std::uint32_t moduleLength = 0;
};

int CheckInputs(const StationOptions& options, IComManager* manager, Inputs& inputs)
{
    using namespace korvel;
    try {
        PackageLoad load = LoadFirmwarePackage(plat::FromUtf8(options.package));
        if (load.error != PackageError::None) {
            std::printf("station: %s: %s\n", options.package.c_str(),
                        load.error == PackageError::Unopenable ? plat::FileErrorText(load.fileError)
                        : load.error == PackageError::TooShort ? Describe(Outcome::PackageTooShort)
                                                               : Describe(Outcome::PackageOutsideFile));
            return kExitBadInput;
        }
        inputs.imageLength = load.package->imageLength();
    } catch (const CFrameworkException& error) {
        std::printf("station: %s\n", error.what());
        return kExitBadInput;
    }
    auto read = [](const std::string& name, std::vector<std::uint8_t>& bytes) {
        plat::FileError why = plat::FileError::None;
        auto file = plat::ExclusiveFile::Open(plat::FromUtf8(name), &why);
        if (file) why = file->ReadAll(bytes);
        if (why != plat::FileError::None) std::printf("station: %s %s\n", name.c_str(), plat::FileErrorText(why));
        return why == plat::FileError::None;
    };
    if (!read(options.package, inputs.package)) return kExitBadInput;
    if (options.hex.empty()) return kExitOk;
    HexImage hex;
    HRESULT failure = S_OK;
    if (!hex.Create(manager, failure)) {
        std::printf("station: the hex-file reader is not available\n");
        return kExitUnavailable;
    }
    if (hex.Load(plat::FromUtf8(options.hex)) != 0) {
        std::printf("station: %s\n", DescribeHexFault(options.hex, hex.Fault()).c_str());
        return kExitBadInput;
    }
    const ModuleCheck check = ReadDebugModule(hex.image());
    if (!check.result.ok()) {
        std::printf("station: %s: %s\n", options.hex.c_str(), Describe(check.result.outcome));
        return kExitBadInput;
    }
    inputs.moduleLength = static_cast<std::uint32_t>(check.module.size());
    return read(options.hex, inputs.hex) ? kExitOk : kExitBadInput;
}

// The transport's view of the bus, for finding boards.
class Probe {
public:
    explicit Probe(IComManager* manager)
    {
        IPortFactory* factory = nullptr;
        if (manager == nullptr ||
            manager->CreateInstance(CLSID_PacketTransport, nullptr, 0, IID_IPortFactory,
                                    reinterpret_cast<void**>(&factory)) < 0 ||
            factory == nullptr) {
            return;
        }
        factory->SelectDevice(0x0483, 0x5757);
        factory->QueryInterface(IID_IUsbPortControl, reinterpret_cast<void**>(&m_control));
        factory->Release();
    }
    ~Probe()
    {
        if (m_control) m_control->Release();
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool ok() const { return m_control != nullptr; }
    std::vector<Attached> Devices() { return ListAttached(m_control); }

private:
    IUsbPortControl* m_control = nullptr;
};

// One board the station took: its worker and what it reported.
struct Board {
    int number = 0;
    std::string port;
    std::string serial;
    Clock::time_point started;
    Child worker;
    fs::path result;
    std::uint32_t bytes = 0;  // acknowledged, from the worker's last report
    std::string output;       // the worker's last, unfinished line
    std::string replacedBy;   // the serial of a board found on its port instead: the job was ended
};

// What a port knows of the board on it. A board is new when it arrives on a
// port that expects none; while a port expects its own board back from the
// restart its worker caused, a board with another serial number is new, and
// one without a serial (or with the same) is the board coming back.
struct PortState {
    enum class Phase {
        Idle,       // nothing expected
        Working,    // a worker is on the board
        Expecting,  // the worker ended; the board is restarting, back within kReturnWait
        Resting,    // the board is back (or never left); it is done
    } phase = Phase::Idle;
    std::string serial;               // of the board the port has or had
    std::set<std::string> addresses;  // that board's appearances on the bus
    Clock::time_point expectUntil;
    std::unique_ptr<Board> board;     // while Working
    std::optional<Attached> waiting;  // another board that came while Working
};

nlohmann::json ReadResult(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line, nullptr, false);
}

bool Write(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::set<std::string> ServedPorts(const std::string& list)
{
    std::set<std::string> ports;
    std::istringstream parts(list);
    for (std::string port; std::getline(parts, port, ',');) {
        if (!port.empty()) ports.insert(port);
    }
    return ports;
}

double Seconds(Clock::duration d) { return RoundSeconds(std::chrono::duration<double>(d).count()); }

class Station {
public:
    Station(const StationOptions& options, const Inputs& inputs, RecordLog& records, fs::path work)
        : m_options(options),
          m_inputs(inputs),
          m_records(records),
          m_work(std::move(work)),
          m_served(ServedPorts(options.ports)),
          m_terminal(IsTerminal(stdout) && !options.quiet)
    {
    }

    int Run(Probe& probe);

private:
    bool Taking() const { return Interrupts() == 0 && (m_options.maxDevices == 0 || m_taken < m_options.maxDevices); }
    std::string Procedure() const { return m_options.hex.empty() ? "firmware" : "firmware+debug-module"; }
    std::uint32_t Total() const { return m_inputs.imageLength + m_inputs.moduleLength; }

    void Scan(const std::vector<Attached>& devices, Clock::time_point now);
    bool Arrived(PortState& port, const Attached& device, Clock::time_point now);
    void Take(PortState& port, const Attached& device, Clock::time_point now);
    void Skip(const Attached& device, const char* name, const std::string& why);
    nlohmann::json OwnRecord(const std::string& port, const std::string& serial, const std::string& name,
                             const std::string& text, nlohmann::json exitCode, double seconds,
                             std::uint32_t bytes) const;
    void Reap(Clock::time_point now);
    void Finish(PortState& port, int exitCode, Clock::time_point now);
    void Notice();

    void Say(const std::string& line, bool always = false);
    void Keep(nlohmann::json record);
    void DrawPorts();
    void ClearPorts();

    const StationOptions& m_options;
    const Inputs& m_inputs;
    RecordLog& m_records;
    fs::path m_work;
    std::set<std::string> m_served;
    bool m_terminal;

    std::map<std::string, PortState> m_ports;
    std::map<std::string, std::set<std::string>> m_skippedAddresses;  // by port: appearances already said
    int m_taken = 0;
    int m_seen = 0;
    int m_passed = 0;
    int m_failed = 0;
    int m_notStarted = 0;
    int m_interrupted = 0;
    int m_recordFailures = 0;
    int m_noticed = 0;  // Ctrl-C presses already answered
    int m_drawnLines = 0;
    std::string m_drawn;  // what the port lines show now
};

void Station::Say(const std::string& line, bool always)
{
    if (m_options.quiet && !always) return;
    ClearPorts();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Station::Keep(nlohmann::json record)
{
    std::string why;
    if (!m_records.Append(record, why)) {
        ++m_recordFailures;
        std::fprintf(stderr, "station: the record could not be written to %s: %s\n", m_records.path().c_str(),
                     why.c_str());
    }
}

// On a terminal, one line per working port, redrawn in place when it changed.
void Station::DrawPorts()
{
    if (!m_terminal) return;
    std::string block;
    int lines = 0;
    for (const auto& [name, port] : m_ports) {
        if (port.phase != PortState::Phase::Working) continue;
        const Board& b = *port.board;
        const std::uint32_t total = Total();
        char line[160];
        if (b.bytes == 0) {
            std::snprintf(line, sizeof line, "  %-10s %-16s connecting\n", name.c_str(), SerialText(b.serial).c_str());
        } else {
            std::snprintf(line, sizeof line, "  %-10s %-16s writing, block %u, %u%%\n", name.c_str(),
                          SerialText(b.serial).c_str(), (b.bytes + korvel::kMaxBlock - 1) / korvel::kMaxBlock,
                          total ? static_cast<unsigned>(100.0 * b.bytes / total) : 0u);
        }
        block += line;
        ++lines;
    }
    if (block == m_drawn && lines == m_drawnLines) return;
    ClearPorts();
    std::fputs(block.c_str(), stdout);
    std::fflush(stdout);
    m_drawn = block;
    m_drawnLines = lines;
}

void Station::ClearPorts()
{
    m_drawn.clear();
    if (m_drawnLines == 0) return;
    std::printf("\x1b[%dA\x1b[J", m_drawnLines);
    m_drawnLines = 0;
}

// The station's own record of a board whose worker wrote none (not started, died, replaced).
nlohmann::json Station::OwnRecord(const std::string& port, const std::string& serial, const std::string& name,
                                  const std::string& text, nlohmann::json exitCode, double seconds,
                                  std::uint32_t bytes) const
{
    return {{"time", UtcNow()},
            {"port", port},
            {"serial", SerialField(serial)},
            {"procedure", Procedure()},
            {"outcome", {{"name", name}, {"text", text}}},
            {"exitCode", std::move(exitCode)},
            {"seconds", seconds},
            {"bytesAcknowledged", bytes}};
}

void Station::Skip(const Attached& device, const char* name, const std::string& why)
{
    Say("port " + device.port + " " + SerialText(device.serial) + ": " + why);
    Keep(OwnRecord(device.port, device.serial, name, why, nullptr, 0, 0));
}

void Station::Take(PortState& port, const Attached& device, Clock::time_point now)
{
    ++m_seen;
    port.serial = device.serial;
    port.addresses = {device.address};
    port.waiting.reset();
    if (!Taking()) {
        ++m_notStarted;
        port.phase = PortState::Phase::Resting;
        Skip(device, "not-started",
             Interrupts() > 0 ? "not started: the station is ending" : "not started: --max-devices boards were taken");
        return;
    }
    auto board = std::make_unique<Board>();
    board->number = ++m_taken;
    board->port = device.port;
    board->serial = device.serial;
    board->started = now;
    const std::string k = std::to_string(board->number);
    const fs::path package = m_work / (k + ".fw");
    board->result = m_work / (k + ".json");
    std::vector<std::string> args = {"device-job",     "--device", device.port,           "--package",
                                     package.string(), "--json",   board->result.string()};
    if (!device.serial.empty()) args.insert(args.end(), {"--serial", device.serial});
    if (!m_options.hex.empty()) args.insert(args.end(), {"--hex", (m_work / "module.hex").string()});
    if (m_options.trace) args.push_back("--trace");
    Say("port " + device.port + " " + SerialText(device.serial) + ": upgrading");
    if (!Write(package, m_inputs.package) || !board->worker.Start(OwnProgram(), args, m_options.trace)) {
        ++m_failed;
        port.phase = PortState::Phase::Resting;
        Say("port " + device.port + " " + SerialText(device.serial) + ": failed: the worker could not be started");
        Keep(OwnRecord(device.port, device.serial, "worker-failed", "the worker could not be started", nullptr, 0, 0));
        return;
    }
    port.phase = PortState::Phase::Working;
    port.board = std::move(board);
}

// A device seen on a port: true when it is a board the station has not seen.
bool Station::Arrived(PortState& port, const Attached& device, Clock::time_point now)
{
    const bool known = port.addresses.count(device.address) > 0;
    const bool other = !port.serial.empty() && !device.serial.empty() && port.serial != device.serial;
    switch (port.phase) {
    case PortState::Phase::Idle: return true;
    case PortState::Phase::Working:
        if (other) return true;  // swapped in while its job ran: the worker will find its board gone
        port.addresses.insert(device.address);
        return false;
    case PortState::Phase::Expecting:
        if (known) {
            // Still the board as it was when the worker ended; past the wait it stays done.
            if (now > port.expectUntil) port.phase = PortState::Phase::Resting;
            return false;
        }
        if (other) return true;
        port.addresses.insert(device.address);  // back from its restart
        port.phase = PortState::Phase::Resting;
        return false;
    case PortState::Phase::Resting: return !known;
    }
    return false;
}

void Station::Scan(const std::vector<Attached>& devices, Clock::time_point now)
{
    std::set<std::string> present;
    for (const Attached& device : devices) {
        present.insert(device.port);
        if (!m_served.empty() && m_served.count(device.port) == 0) {
            // Said once per appearance, so an operator sees why it is left alone.
            if (m_skippedAddresses[device.port].insert(device.address).second) {
                Skip(device, "not-served", "not served by this station (--device " + m_options.ports + ")");
            }
            continue;
        }
        PortState& port = m_ports[device.port];
        if (!Arrived(port, device, now)) continue;
        if (port.phase == PortState::Phase::Working) {
            // Another board where the job's board was: that board has left
            // for good, and its job cannot end well; it ends now, so the new
            // board need not wait out the job's time-outs.
            port.waiting = device;
            if (port.board->replacedBy.empty()) {
                port.board->replacedBy = device.serial;
                port.board->worker.Kill();
            }
        } else {
            Take(port, device, now);
        }
    }
    for (auto& [name, port] : m_ports) {
        if (present.count(name)) continue;
        if (port.waiting) {
            // It came and went while the port was busy: said, never silently lost.
            ++m_seen;
            ++m_notStarted;
            Skip(*port.waiting, "not-started", "not started: it left before its port was free");
        }
        port.waiting.reset();
        if (port.phase == PortState::Phase::Resting ||
            (port.phase == PortState::Phase::Expecting && now > port.expectUntil)) {
            // The board left: whatever comes next is another one.
            port.phase = PortState::Phase::Idle;
            port.addresses.clear();
            port.serial.clear();
        }
    }
    for (auto& [name, addresses] : m_skippedAddresses) {
        if (!present.count(name)) addresses.clear();
    }
}

void Station::Finish(PortState& port, int exitCode, Clock::time_point now)
{
    Board& b = *port.board;
    nlohmann::json record = ReadResult(b.result);
    const double seconds = record.is_object() && record.contains("seconds") && record["seconds"].is_number()
                               ? record["seconds"].get<double>()
                               : Seconds(now - b.started);
    if (!record.is_object() && !b.replacedBy.empty()) {
        record = OwnRecord(b.port, b.serial, "device-gone",
                           "the device went away: another board (" + SerialText(b.replacedBy) + ") is on its port",
                           nullptr, seconds, b.bytes);
    }
    if (!record.is_object()) {
        // The worker died without a word (killed, crashed): what it last reported is what it did.
        record = OwnRecord(b.port, b.serial, "worker-failed", "the worker ended without a result",
                           exitCode < 0 ? nlohmann::json() : nlohmann::json(exitCode), seconds, b.bytes);
    }
    if (!record.contains("serial") || record["serial"].is_null()) record["serial"] = SerialField(b.serial);
    const std::string name = record["outcome"].value("name", "");
    const bool ok = exitCode == 0 && name == "success";
    ok ? ++m_passed : ++m_failed;
    if (name == "interrupted") ++m_interrupted;
    const std::uint32_t bytes = record.value("bytesAcknowledged", b.bytes);
    char line[160];
    std::snprintf(line, sizeof line, "  %.1f s  %u bytes", seconds, bytes);
    std::string text = ok ? "success" : record["outcome"].value("text", "failed");
    if (name == "interrupted") {
        text = "stopped between blocks: in its loader, half written; running the station or firmware again finishes it";
    }
    Say("port " + b.port + " " + SerialText(b.serial) + ": " + text + line);
    Keep(record);
    port.board.reset();
    port.phase = PortState::Phase::Expecting;
    port.expectUntil = now + kReturnWait;
    if (port.waiting) {
        const Attached next = *port.waiting;
        Take(port, next, now);
    }
}

void Station::Reap(Clock::time_point now)
{
    for (auto& [name, port] : m_ports) {
        if (port.phase != PortState::Phase::Working) continue;
        Board& b = *port.board;
        b.output += b.worker.ReadOutput();
        for (std::size_t end; (end = b.output.find('\n')) != std::string::npos; b.output.erase(0, end + 1)) {
            unsigned bytes = 0;
            if (std::sscanf(b.output.c_str(), "progress %u", &bytes) == 1) b.bytes = bytes;
        }
        int exitCode = 0;
        if (b.worker.Ended(&exitCode)) {
            b.output += b.worker.ReadOutput();
            Finish(port, exitCode, now);
        }
    }
}

// The operator's Ctrl-C, answered once each.
void Station::Notice()
{
    const int presses = Interrupts();
    if (presses == m_noticed) return;
    std::string running;
    int count = 0;
    for (const auto& [name, port] : m_ports) {
        if (port.phase != PortState::Phase::Working) continue;
        running += (count++ ? ", " : "") + name;
        if (presses >= 2) port.board->worker.AskToStop();
    }
    if (m_noticed == 0) {
        Say(count == 0 ? "station: Ctrl-C: no new board is taken; nothing is being written"
                       : "station: Ctrl-C: no new board is taken; " + std::to_string(count) + " still being written (" +
                             running + "), Ctrl-C again stops them between blocks",
            true);
    }
    if (presses >= 2 && count > 0) {
        Say("station: stopping " + running + " between blocks", true);
    }
    m_noticed = presses;
}

int Station::Run(Probe& probe)
{
    Clock::time_point lastScan;
    for (;;) {
        const auto now = Clock::now();
        Notice();
        if (now - lastScan >= kScanPeriod) {
            lastScan = now;
            Scan(probe.Devices(), now);
        }
        Reap(now);
        bool working = false;
        for (const auto& [name, port] : m_ports) working = working || port.phase == PortState::Phase::Working;
        if (!working && !Taking()) break;
        DrawPorts();
        std::this_thread::sleep_for(kReapPeriod);
    }
    ClearPorts();
    std::string summary = "station: " + std::to_string(m_seen) + " board" + (m_seen == 1 ? "" : "s") + " seen, " +
                          std::to_string(m_passed) + " passed, " + std::to_string(m_failed) + " failed, " +
                          std::to_string(m_notStarted) + " not started";
    if (m_seen > 0 && m_passed == m_seen) summary += ": all passed";
    Say(summary, true);
    if (m_notStarted > 0) {
        Say("station: left to do: " + std::to_string(m_notStarted) +
                " board(s) not started; plug them in while a station runs",
            true);
    }
    if (m_interrupted > 0) return kExitInterrupted;
    if (m_seen == 0) return kExitUnavailable;
    if (m_failed > 0) return kExitIo;
    if (m_notStarted > 0) return kExitTempFail;
    if (m_recordFailures > 0) return kExitCantCreate;
    return kExitOk;
}

}  // namespace

int RunStation(const StationOptions& options, IComManager* manager, RecordLog& records)
{
    Inputs inputs;
    if (const int checked = CheckInputs(options, manager, inputs); checked != kExitOk) return checked;
    Probe probe(manager);
    if (!probe.ok()) {
        std::printf("station: no transport to find devices with\n");
        return kExitUnavailable;
    }
    std::error_code ec;
    const fs::path work = fs::temp_directory_path(ec) / ("korvel-station-" + std::to_string(std::random_device{}()));
    if (!fs::create_directories(work, ec) || (!options.hex.empty() && !Write(work / "module.hex", inputs.hex))) {
        std::printf("station: cannot make a working directory\n");
        return kExitIo;
    }
    InstallInterruptHandlers(nullptr, true);
#if !defined(_WIN32)
    // Workers are waited for: a SIGCHLD ignored by whoever started us would lose their exit codes.
    std::signal(SIGCHLD, SIG_DFL);
#endif
    if (!options.quiet) {
        std::printf("station: package %s, %zu bytes, SHA-256 %s\n", options.package.c_str(), inputs.package.size(),
                    korvel::Sha256Hex(inputs.package.data(), inputs.package.size()).c_str());
        if (!options.hex.empty()) {
            std::printf("station: module %s, %zu bytes, SHA-256 %s\n", options.hex.c_str(), inputs.hex.size(),
                        korvel::Sha256Hex(inputs.hex.data(), inputs.hex.size()).c_str());
        }
        std::printf("station: records to %s\n", records.enabled() ? records.path().c_str() : "(none: no --json)");
        std::printf("station: waiting for 0483:5757 devices%s (Ctrl-C ends)\n",
                    options.ports.empty() ? "" : (" on " + options.ports).c_str());
        std::fflush(stdout);
    }
    Station station(options, inputs, records, work);
    const int code = station.Run(probe);
    fs::remove_all(work, ec);
    return code;
}

}  // namespace cli
