#include "station/station.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/language.h"
#include "station/attached.h"
#include "station/child.h"
#include "station/host.h"
#include "station/interrupt.h"
#include "station/record.h"
#include "station/station_core.h"
#include "station/worker_protocol.h"
#include "platform/file.h"
#include "platform/claim.h"
#include "platform/file_lock.h"
#include "platform/module.h"
#include "upgrade/error_text.h"
#include "upgrade/framework_error.h"
#include "upgrade/procedures.h"
#include "upgrade/sha256.h"

namespace station {

using korvel::kExitBadInput;
using korvel::kExitCantCreate;
using korvel::kExitInterrupted;
using korvel::kExitIo;
using korvel::kExitOk;
using korvel::kExitTempFail;
using korvel::kExitUnavailable;
using korvel::kExitUsage;

namespace {

using Clock = std::chrono::steady_clock;

// The front end that drives this run of the station, if any (a window): it
// hears every line as the terminal does.
StationObserver* g_observer = nullptr;

// A line of the station's own, to standard output and to the front end.
STATION_PRINTF_LIKE(1, 2) void Out(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stdout);
    if (g_observer == nullptr) return;
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    g_observer->Says(line);
}
namespace fs = std::filesystem;

// Without news of the bus from the system, a look at it this often.
constexpr auto kScanPeriod = std::chrono::milliseconds(200);
// With news, a look all the same this often: a listing is cheap then, and an
// event lost to an overloaded system costs no more than this.
constexpr auto kSafetyLook = std::chrono::milliseconds(1000);
// The station's timers (a board's return, a stop) are looked at this often
// when nothing else happens.
constexpr auto kTimerPeriod = std::chrono::milliseconds(100);
// The watch waits for news in slices this long, so that the station's end
// waits no longer for it.
constexpr std::uint32_t kWatchSliceMs = 20;
// How long the procedures themselves wait for a board's restart.
constexpr std::uint64_t kRestartWaitMs = korvel::kRestartPauseMs + korvel::kRestartGraceMs;
constexpr char kWorkPrefix[] = "korvel-station-";
// Where a station's own descriptors begin, above its workers'; each further
// station on the computer this much higher (see RunStation).
constexpr int kStationDescriptors = 16;
constexpr int kSlotDescriptors = 8;
constexpr int kStationSlots = 64;
// An input file another opener holds is tried again this often, this many times.
constexpr auto kHeldInputPause = std::chrono::milliseconds(50);
constexpr int kHeldInputTries = 20;
// A work folder left by a dead station is removed once no job of it can still run.
constexpr auto kStaleAfter = std::chrono::hours(1);

// The inputs, read and checked once: a bad file ends the station before any
// device is touched. The workers read the very same bytes from one copy.
struct Inputs {
    std::vector<std::uint8_t> package;
    std::vector<std::uint8_t> hex;
    std::uint32_t imageLength = 0;
    std::uint32_t moduleLength = 0;
    std::string packageSha256;  // of the files, as sha256sum gives them
    std::string hexSha256;
    std::string imageSha256;  // of what goes to the device, as the records have them
    std::string moduleSha256;
    // What every record of the batch carries, to trace a board to the files,
    // the program and the station that wrote it.
    nlohmann::json batch = nlohmann::json::object();
    bool hashesChecked = false;  // --expect-sha256 named them all, and they are as expected
};

// The worker is korvel-cli, beside whichever program runs the station.
std::string WorkerProgram() { return plat::ToUtf8(plat::ProgramDirectory() + PLAT_TEXT("korvel-cli")); }

// A file of the work folder, for this user alone.
bool Write(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!host::MakePrivate(file.string())) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) return false;
    }
    return true;
}

// Each file is read once: those bytes are hashed, copied to the work folder,
// and checked there, so the workers write the very bytes checked and hashed
// even if the file changes meanwhile.
int CheckInputs(const StationOptions& options, IComManager* manager, const fs::path& work, Inputs& inputs)
{
    using namespace korvel;
    auto take = [&](const std::string& name, std::vector<std::uint8_t>& bytes, std::string& sha256,
                    const fs::path& copy) {
        plat::FileError why = plat::FileError::None;
        auto file = plat::ExclusiveFile::Open(plat::FromUtf8(name), &why);
        // Another station reading the same file as it starts holds it for a
        // moment only; a run writing it to a device holds it all the while.
        for (int tries = 1; !file && why == plat::FileError::Held && tries < kHeldInputTries; ++tries) {
            std::this_thread::sleep_for(kHeldInputPause);
            file = plat::ExclusiveFile::Open(plat::FromUtf8(name), &why);
        }
        if (file) why = file->ReadAll(bytes);
        if (why != plat::FileError::None) {
            Out("station: %s %s\n", name.c_str(), FileErrorWords(why, false).c_str());
            return kExitBadInput;
        }
        sha256 = Sha256Hex(bytes.data(), bytes.size());
        if (Write(copy, bytes)) return kExitOk;
        Out("station: cannot write to its working directory %s\n", work.string().c_str());
        return kExitIo;
    };
    const fs::path package = work / "package.fw";
    if (const int taken = take(options.package, inputs.package, inputs.packageSha256, package); taken != kExitOk) {
        return taken;
    }
    try {
        PackageLoad load = LoadFirmwarePackage(package.native());
        if (load.error != PackageError::None) {
            Out("station: %s: %s\n", options.package.c_str(), PackageErrorWords(load, false).c_str());
            return kExitBadInput;
        }
        inputs.imageLength = load.package->imageLength();
        const auto image = load.package->image();
        inputs.imageSha256 = Sha256Hex(image.data(), image.size());
    } catch (const CFrameworkException& error) {
        Out("station: %s\n", error.what());
        return kExitBadInput;
    }
    if (options.hex.empty()) return kExitOk;
    const fs::path module = work / "module.hex";
    if (const int taken = take(options.hex, inputs.hex, inputs.hexSha256, module); taken != kExitOk) return taken;
    HexImage hex;
    HRESULT failure = S_OK;
    if (!hex.Create(manager, failure)) {
        Out("station: the hex-file reader is not available\n");
        return kExitUnavailable;
    }
    if (hex.Load(module.native()) != 0) {
        Out("station: %s\n", DescribeHexFault(options.hex, hex.Fault()).c_str());
        return kExitBadInput;
    }
    const ModuleCheck check = ReadDebugModule(hex.image());
    if (!check.result.ok()) {
        Out("station: %s: %s\n", options.hex.c_str(), Describe(check.result.outcome));
        return kExitBadInput;
    }
    inputs.moduleLength = static_cast<std::uint32_t>(check.module.size());
    inputs.moduleSha256 = Sha256Hex(check.module.data(), check.module.size());
    return kExitOk;
}

// --expect-sha256 PACKAGE[,MODULE]: the line's configuration control; the
// files' own hashes (as sha256sum gives them) must be these.
int CheckExpected(const StationOptions& options, Inputs& inputs)
{
    if (options.expectSha256.empty()) return kExitOk;
    const auto comma = options.expectSha256.find(',');
    const std::string package = options.expectSha256.substr(0, comma);
    const std::string module = comma == std::string::npos ? "" : options.expectSha256.substr(comma + 1);
    auto same = [](std::string expected, const std::string& actual) {
        std::transform(expected.begin(), expected.end(), expected.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return expected == actual;
    };
    // Whoever set the hashes: the job file, or the operator's option.
    const std::string source = options.job.empty() ? "(--expect-sha256)" : "by the job " + options.job;
    if (!same(package, inputs.packageSha256)) {
        Out("station: %s has SHA-256 %s, not the %s expected %s: not started; check that this is the package "
            "this line is set up for\n",
            options.package.c_str(), inputs.packageSha256.c_str(), package.c_str(), source.c_str());
        return kExitBadInput;
    }
    if (!module.empty() && options.hex.empty()) {
        Out("station: --expect-sha256 names a module hash, but no --hex is given: not started\n");
        return kExitUsage;
    }
    // A module nobody vouched for is no controlled configuration either.
    if (module.empty() && !options.hex.empty()) {
        Out("station: --expect-sha256 gives no hash for the module %s (--hex): give PACKAGE,MODULE; not started\n",
            options.hex.c_str());
        return kExitUsage;
    }
    if (!module.empty() && !same(module, inputs.hexSha256)) {
        Out("station: %s has SHA-256 %s, not the %s expected %s: not started; check that this is the module "
            "this line is set up for\n",
            options.hex.c_str(), inputs.hexSha256.c_str(), module.c_str(), source.c_str());
        return kExitBadInput;
    }
    inputs.hashesChecked = true;
    return kExitOk;
}

// The batch's fields for every record, written where the workers read them.
int WriteBatch(const StationOptions& options, const fs::path& work, Inputs& inputs)
{
    nlohmann::json& batch = inputs.batch;
    batch["packageFile"] = options.package;
    batch["packageFileSha256"] = inputs.packageSha256;
    if (!options.hex.empty()) {
        batch["moduleFile"] = options.hex;
        batch["moduleFileSha256"] = inputs.hexSha256;
    }
    batch["korvelVersion"] = KORVEL_VERSION_TEXT;
    const std::string host = host::HostName();
    batch["station"] = {{"host", host.empty() ? nlohmann::json() : nlohmann::json(host)},
                        {"job", options.job.empty() ? nlohmann::json() : nlohmann::json(options.job)}};
    if (!options.job.empty()) batch["station"]["jobSha256"] = options.jobSha256;
    batch["batchStart"] = UtcNow();
    const std::string text = batch.dump();
    if (Write(work / "batch.json", std::vector<std::uint8_t>(text.begin(), text.end()))) return kExitOk;
    Out("station: cannot write to its work folder %s\n", work.string().c_str());
    return kExitIo;
}

// The steady clock in ms: the workers' restart stamps are on it too.
std::uint64_t NowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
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
        factory->QueryInterface(IID_IUsbBusWatch, reinterpret_cast<void**>(&m_watch));
        factory->Release();
    }
    ~Probe()
    {
        if (m_watch) m_watch->Release();
        if (m_control) m_control->Release();
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool ok() const { return m_control != nullptr; }
    // None when the look failed: that tells nothing of the bus.
    std::optional<std::vector<Attached>> Devices()
    {
        HRESULT listed = S_OK;
        std::vector<Attached> devices = ListAttached(m_control, &listed);
        if (listed != S_OK) return std::nullopt;
        return devices;
    }
    // The transport cannot list at all (no WinUSB): asked of the ports alone, no device opened.
    bool Unlistable()
    {
        char text[4096];
        return m_control->ListPorts(text, sizeof text) == PORT_E_NO_DRIVER;
    }
    // Starts the transport's watch of the bus; false when it gives no news.
    bool Watch() { return m_watch && m_watch->WaitForChange(0) >= 0; }
    // True when a device may have come or gone within `timeoutMs`.
    bool Changed(std::uint32_t timeoutMs) { return m_watch->WaitForChange(timeoutMs) == S_OK; }

private:
    IUsbPortControl* m_control = nullptr;
    IUsbBusWatch* m_watch = nullptr;
};

// The bus, looked at in a thread of its own, so that the station hears of a
// board the moment the system does and the look never holds up the workers'
// lines. Each look's list is handed over whole; a pipe wakes the station.
class BusWatch {
public:
    explicit BusWatch(Probe& probe) : m_probe(probe)
    {
        const host::SignalsKeptFromThreads mainThreadsOnly;
        m_thread = std::thread([this] { Loop(); });
    }
    ~BusWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_stop.notify_all();
        m_thread.join();
    }
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // A look and when it was taken: a station busy elsewhere reads it later.
    struct Look {
        std::uint64_t at = 0;
        std::vector<Attached> devices;
    };
    // The looks not yet taken, oldest first: each one, so that a board that
    // came and went between two of the station's wake-ups is still seen;
    // `woken`: the wake-up pipe has bytes to drain; `failed` gets the looks
    // that failed since the last Take.
    bool Take(std::vector<Look>& looks, bool woken, int* failed = nullptr)
    {
        if (woken) m_wake.Drain();
        std::lock_guard<std::mutex> lock(m_mutex);
        looks.clear();
        looks.swap(m_looks);
        if (failed) *failed = std::exchange(m_failedLooks, 0);
        return !looks.empty();
    }
    std::intptr_t WakeHandle() const { return m_wake.Handle(); }

private:
    void Loop()
    {
        const bool news = m_probe.Watch();  // before the first look: nothing between is missed
        LookNow();
        auto lastLook = Clock::now();
        for (;;) {
            bool look = true;
            if (news) {
                look = m_probe.Changed(kWatchSliceMs) || Clock::now() - lastLook >= kSafetyLook;
            } else {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_stop.wait_for(lock, kScanPeriod, [this] { return m_stopping; });
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) return;
            }
            if (!look) continue;
            LookNow();
            lastLook = Clock::now();
        }
    }
    // A look that failed is no empty bus: the last one stands, and the next
    // try comes at the next news or safety look.
    void LookNow()
    {
        // Stamped before the listing, which takes a while on a crowded bus
        // (serial numbers read): a board heard arriving came before it.
        const std::uint64_t at = NowMs();
        std::optional<std::vector<Attached>> devices = m_probe.Devices();
        if (!devices) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_failedLooks;
            return;
        }
        Publish(std::move(*devices), at);
    }
    // A device that came and went since the last look is handed over as a
    // look of its own, then gone: one socket holds one board at a time, so
    // it came and left before whatever its port holds now.
    void Publish(std::vector<Attached> devices, std::uint64_t at)
    {
        std::vector<Attached> now;
        std::map<std::string, std::vector<Attached>> gone;  // by port, in the order they came
        for (Attached& device : devices) {
            if (device.gone) {
                device.gone = false;
                gone[device.port].push_back(std::move(device));
            } else {
                now.push_back(std::move(device));
            }
        }
        std::vector<std::vector<Attached>> looks;
        for (std::size_t k = 0;; ++k) {
            std::vector<Attached> look;
            bool any = false;
            for (const Attached& device : now) {
                if (!gone.count(device.port)) look.push_back(device);
            }
            for (const auto& [port, came] : gone) {
                if (k < came.size()) {
                    look.push_back(came[k]);
                    any = true;
                }
            }
            if (!any) break;
            std::sort(look.begin(), look.end(), [](const Attached& a, const Attached& b) { return a.port < b.port; });
            looks.push_back(std::move(look));
        }
        looks.push_back(std::move(now));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (std::vector<Attached>& look : looks) {
                // A look like the one before it adds nothing (the safety looks, mostly).
                if (look == m_last) continue;
                m_last = look;
                m_looks.push_back({at, std::move(look)});
            }
        }
        m_wake.Signal();
    }

    Probe& m_probe;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::vector<Attached> m_last;  // the last look handed over
    int m_failedLooks = 0;         // looks that failed, not yet said
    std::vector<Look> m_looks;     // not yet taken
    host::Wake m_wake;
    std::thread m_thread;
};

// A --device or --serial list: entries separated by commas, blanks around them ignored.
std::vector<std::string> Listed(const std::string& list)
{
    std::vector<std::string> ports;
    std::istringstream parts(list);
    for (std::string port; std::getline(parts, port, ',');) {
        const auto first = port.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        port = port.substr(first, port.find_last_not_of(" \t") - first + 1);
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    return ports;
}

// The station's hands: workers, lines, records; the decisions are StationCore's.
class Station final : public StationActions {
public:
    Station(const StationOptions& options, const Inputs& inputs, RecordLog& records, fs::path work)
        : m_options(options),
          m_inputs(inputs),
          m_records(records),
          m_work(std::move(work)),
          m_terminal(plat::IsTerminal(stdout) && !options.quiet)
    {
    }

    int Run(BusWatch& bus, StationCore& core);

    bool Launch(int board, const Attached& device, int attempt, bool serialsChange,
                const std::string& ambiguity) override;
    void Kill(int board) override
    {
        if (auto it = m_jobs.find(board); it != m_jobs.end()) it->second.worker.Kill();
    }
    void AskToStop(int board) override
    {
        if (auto it = m_jobs.find(board); it != m_jobs.end()) it->second.worker.AskToStop();
    }
    void Say(const std::string& line) override { Print(line, false); }
    void Note(const std::string& line) override
    {
        // A log keeps the whole account; the operator at a terminal sees what is news.
        if (m_terminal || m_options.quiet) return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void Keep(const nlohmann::json& record) override;
    bool PortHeld(const std::string& port) override
    {
        // A claim that cannot be asked for is taken as held: no second job on a board that may be in one.
        plat::Claim::Result result = plat::Claim::Result::Failed;
        plat::Claim::Take(worker::PortClaimName(port), &result);
        return result != plat::Claim::Result::Taken;
    }
    PortClaim ClaimPort(const std::string& port, std::string& why) override
    {
        if (m_claims.count(port)) return PortClaim::Taken;
        plat::Claim::Result result = plat::Claim::Result::Failed;
        auto claim = plat::Claim::Take(worker::StationPortClaimName(port), &result, &why);
        if (result == plat::Claim::Result::Held) return PortClaim::Elsewhere;
        if (!claim) return PortClaim::Failed;
        m_claims[port] = std::move(claim);
        return PortClaim::Taken;
    }
    // Lets go of the ports the decisions no longer hold.
    void LetGo(const StationCore& core)
    {
        const std::set<std::string> claimed = core.Claimed();
        for (auto it = m_claims.begin(); it != m_claims.end();) {
            it = claimed.count(it->first) ? std::next(it) : m_claims.erase(it);
        }
    }
    void Print(const std::string& line, bool always);

private:
    struct Job {
        Child worker;
        std::string output;  // its last, unfinished line
        std::optional<nlohmann::json> record;
    };

    // Where a worker's standard error goes: kept so a worker that dies can say why.
    fs::path ErrorsFile(int board) const { return m_work / ("worker-" + std::to_string(board) + ".err"); }
    std::string LastWords(int board) const;
    // `all`: every worker's pipe is read, not only those the last wait found with news.
    void Reap(StationCore& core, bool all);
    void Await(const BusWatch& bus);
    void DrawPorts(const StationCore& core);
    void ClearPorts();

    const StationOptions& m_options;
    const Inputs& m_inputs;
    RecordLog& m_records;
    fs::path m_work;
    bool m_terminal;
    std::map<int, Job> m_jobs;
    int m_recordFailures = 0;
    int m_drawnLines = 0;
    std::string m_drawn;  // what the port lines show now
    // The workers' pipes the last wait found with news; the others are not
    // read or asked after (each look is a system call, taken per wake-up).
    std::map<std::string, std::unique_ptr<plat::Claim>> m_claims;  // the ports this station serves, by port
    std::set<std::intptr_t> m_ready;
    bool m_allReady = true;  // before the first wait, and where the wait cannot tell
};

void Station::Print(const std::string& line, bool always)
{
    if (m_options.quiet && !always) return;
    ClearPorts();
    // On a terminal the verdict is seen from a metre away: PASS green, FAIL
    // red, ALARM in reverse red (NO_COLOR leaves them plain).
    static const bool colour = std::getenv("NO_COLOR") == nullptr;
    const char* paint = nullptr;
    std::size_t word = 0;
    for (const auto& [verdict, code] :
         {std::pair{"PASS", "1;32"}, std::pair{"FAIL", "1;31"}, std::pair{"ALARM", "1;7;31"}}) {
        if (line.rfind(std::string(verdict) + " ", 0) == 0) {
            paint = code;
            word = std::strlen(verdict);
        }
    }
    // A long line breaks between words at the terminal's edge, not inside one.
    const std::string shown = m_terminal ? Wrap(line, plat::TerminalColumns(stdout)) : line;
    if (m_terminal && colour && paint) {
        std::printf("\x1b[%sm%s\x1b[0m%s\n", paint, shown.substr(0, word).c_str(), shown.substr(word).c_str());
    } else {
        std::printf("%s\n", shown.c_str());
    }
    std::fflush(stdout);
    if (g_observer) g_observer->Says(line);
}

void Station::Keep(const nlohmann::json& record)
{
    nlohmann::json traced = record;
    traced.update(m_inputs.batch);
    std::string why;
    if (!m_records.Append(traced, why)) {
        ++m_recordFailures;
        std::fprintf(stderr, "station: the record could not be written to %s: %s\n", m_records.path().c_str(),
                     why.c_str());
    }
}

bool Station::Launch(int board, const Attached& device, int attempt, bool serialsChange, const std::string& ambiguity)
{
    // The package as the station read it, written once to its own folder: the
    // workers read it shared, and nobody else writes there.
    const fs::path package = m_work / "package.fw";
    worker::Job work;
    work.port = device.port;
    work.package = package.string();
    work.attempt = attempt;
    // The workers append their records to the log themselves, so a record
    // survives the station; on standard output only the station writes.
    if (m_records.enabled() && m_records.path() != "-") work.records = m_records.path();
    work.serial = device.serial;
    work.serialsChange = serialsChange;
    work.ambiguity = ambiguity;
    if (!m_options.hex.empty()) work.hex = (m_work / "module.hex").string();
    work.trace = m_options.trace;
    work.batch = (m_work / "batch.json").string();
    Job& job = m_jobs[board];
    if (job.worker.Start(WorkerProgram(), worker::Arguments(work), m_options.trace, ErrorsFile(board).string()))
        return true;
    m_jobs.erase(board);
    return false;
}

// On a terminal, one line per working port, redrawn in place when it changed.
void Station::DrawPorts(const StationCore& core)
{
    if (!m_terminal) return;
    const StationView view = core.View(NowMs());
    char line[200];
    std::snprintf(line, sizeof line, "  passed %d, failed %d, working %d, waiting %d\n", view.passed, view.failed,
                  view.working, view.waiting);
    std::string block = line;
    int lines = 1;
    for (const Tile& tile : view.tiles) {
        if (tile.state != Tile::State::Working) continue;
        std::snprintf(line, sizeof line, "  %-10s %-16s %3u%%  %s\n", tile.port.c_str(),
                      SerialText(tile.serial).c_str(),
                      tile.total ? static_cast<unsigned>(100.0 * tile.bytes / tile.total) : 0u, tile.doing.c_str());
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

// What the workers said, and which of them ended.
void Station::Reap(StationCore& core, bool all)
{
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        const int board = it->first;
        Job& job = it->second;
        // A worker that still holds its pipe and wrote nothing has neither news nor an end.
        if (!all && !m_allReady && job.worker.Output() >= 0 && !m_ready.count(job.worker.Output())) {
            ++it;
            continue;
        }
        // Its end is asked before its output is read, so that all it wrote is
        // read; where the wait tells, only once its output has ended.
        int exitCode = 0;
        bool ended = m_allReady && job.worker.Ended(&exitCode);
        job.output += job.worker.ReadOutput();
        if (!m_allReady && job.worker.Output() < 0) ended = job.worker.Ended(&exitCode);
        for (std::size_t end; (end = job.output.find('\n')) != std::string::npos; job.output.erase(0, end + 1)) {
            const worker::Line line = worker::Parse(job.output.substr(0, end));
            switch (line.kind) {
            case worker::Line::Kind::Progress: core.Progress(board, line.bytes); break;
            case worker::Line::Kind::Restart: core.RestartSent(board, line.at); break;
            case worker::Line::Kind::NoRestart: core.RestartNotSent(board); break;
            case worker::Line::Kind::Record: job.record = line.record; break;
            case worker::Line::Kind::Other: break;
            }
        }
        if (!ended) {
            ++it;
            continue;
        }
        // On standard output the records are the station's to write; in a file the worker wrote its own.
        if (job.record && m_records.enabled() && m_records.path() == "-") Keep(*job.record);
        const std::optional<nlohmann::json> record = job.record;
        it = m_jobs.erase(it);
        const std::string lastWords = record ? std::string() : LastWords(board);
        std::error_code ignored;
        fs::remove(ErrorsFile(board), ignored);
        core.Ended(board, NowMs(), exitCode, record, lastWords);
    }
}

// The last line a worker wrote to its standard error: what a dying worker said.
std::string Station::LastWords(int board) const
{
    std::ifstream in(ErrorsFile(board), std::ios::binary);
    if (!in) return {};
    constexpr std::streamoff kTail = 4096;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > kTail ? size - kTail : 0);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    const std::size_t start = tail.find_last_of('\n');
    std::string line = start == std::string::npos ? tail : tail.substr(start + 1);
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
}

// Until something happens: a worker's line or end, news of the bus, or the
// next look at the timers. A worker whose output closed but that has not
// ended yet is looked at again soon.
void Station::Await(const BusWatch& bus)
{
    std::vector<std::intptr_t> waits;
    if (bus.WakeHandle() >= 0) waits.push_back(bus.WakeHandle());
    bool closing = false;
    for (const auto& [board, job] : m_jobs) {
        if (job.worker.Output() >= 0) {
            waits.push_back(job.worker.Output());
        } else {
            closing = true;
        }
    }
    host::AwaitReadable(waits, closing ? 10 : static_cast<int>(kTimerPeriod.count()), m_ready, m_allReady);
}

int Station::Run(BusWatch& bus, StationCore& core)
{
    std::vector<BusWatch::Look> looks;
    bool looked = false;
    std::uint64_t nextTimers = 0;
    for (;;) {
        core.Interrupts(std::max(Interrupts(), g_observer ? g_observer->Stops() : 0));
        int failed = 0;
        const bool news = bus.Take(looks, m_allReady || m_ready.count(bus.WakeHandle()) > 0, &failed);
        // Nothing is concluded from a look that failed; the log says it happened.
        if (failed > 0) Note("station: " + std::to_string(failed) + " look(s) at the bus failed; the last one stands");
        // Fresh looks go in after everything the workers said before they were
        // taken, so a restart is known before its board's return is seen.
        Reap(core, news);
        for (const BusWatch::Look& look : looks) core.Bus(look.at, look.devices);
        looked = news || looked;
        // Between looks, what waits on time, at the timers' pace rather than
        // at every worker's line (each wakes the station).
        if (looked && !news && NowMs() >= nextTimers) {
            core.Timers(NowMs());
            nextTimers = NowMs() + static_cast<std::uint64_t>(kTimerPeriod.count());
        }
        LetGo(core);
        if (core.Done() && m_jobs.empty()) break;
        DrawPorts(core);
        if (g_observer) g_observer->Shows(core.View(NowMs()));
        Await(bus);
    }
    ClearPorts();
    if (g_observer) g_observer->Shows(core.View(NowMs()));
    const StationCounts& c = core.counts();
    std::string summary = "station: " + std::to_string(c.seen) + " board" + (c.seen == 1 ? "" : "s") + " seen, " +
                          std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed, " +
                          std::to_string(c.notStarted) + " not started";
    if (c.alreadyUpgraded > 0) summary += ", " + std::to_string(c.alreadyUpgraded) + " already upgraded";
    if (c.seen > 0 && c.passed + c.alreadyUpgraded == c.seen) summary += ": all passed";
    Print(summary, true);
    if (!c.failedBoards.empty()) {
        std::string failed;
        for (const std::string& board : c.failedBoards) failed += (failed.empty() ? "" : ", ") + board;
        Print("station: failed: " + failed, true);
    }
    if (!c.alarms.empty()) {
        std::string ports;
        for (const std::string& port : c.alarms) ports += (ports.empty() ? "" : ", ") + port;
        Print("station: alarm on " + ports + ": check the socket or its cable", true);
    }
    if (!c.lostRecords.empty()) {
        std::string lost;
        for (const std::string& board : c.lostRecords) lost += (lost.empty() ? "" : ", ") + board;
        Print("station: records lost (not in " + m_records.path() + "): " + lost, true);
    }
    if (c.notStarted > 0) {
        Print("station: left to do: " + std::to_string(c.notStarted) +
                  " board(s) not started; plug them in while a station runs",
              true);
    }
    if (c.interrupted > 0) return kExitInterrupted;
    if (c.seen == 0) return kExitUnavailable;
    if (c.failed > 0) return kExitIo;
    if (c.notStarted > 0) return kExitTempFail;
    if (m_recordFailures > 0 || c.recordsLost > 0) return kExitCantCreate;
    return kExitOk;
}

// Work folders of stations that died without removing theirs: this user's
// own, their station's process gone, and older than any job runs (a worker
// orphaned by its station may still read its module from one). Another
// user's folder is never touched.
void RemoveStaleWorkFolders(const fs::path& temp)
{
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kWorkPrefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        // "korvel-station-PID-REST" (or an older station's "korvel-station-PID").
        const std::string rest = name.substr(sizeof kWorkPrefix - 1);
        const std::string pid = rest.substr(0, rest.find('-'));
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!host::OwnedByMe(entry.path().string()) || host::ProcessAlive(std::stoul(pid))) continue;
        const auto modified = fs::last_write_time(entry.path(), ec);
        if (ec || now - modified < kStaleAfter) continue;
        fs::remove_all(entry.path(), ec);
    }
}

// A record is a few hundred bytes; a line far longer is no record of ours,
// and is skipped without being held whole.
constexpr std::size_t kLongestRecordLine = 64 * 1024;

// The serial numbers the record log says passed with this very package (and
// module). A line it cannot use (not a record, a field of another type, cut
// short, too long) is skipped and counted: one odd line never ends a station.
std::set<std::string> PassedInLog(const RecordLog& records, const Inputs& inputs, int& skipped)
{
    std::set<std::string> passed;
    skipped = 0;
    if (!records.enabled() || records.path() == "-") return passed;
    std::error_code ec;
    if (!fs::is_regular_file(records.path(), ec)) return passed;
    std::ifstream in(records.path(), std::ios::binary);
    const auto text = [](const nlohmann::json& r, const char* key) -> std::optional<std::string> {
        const auto it = r.find(key);
        if (it == r.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A field that is there with a type no record of ours gives it.
    const auto odd = [](const nlohmann::json& r, const char* key, bool nullable) {
        const auto it = r.find(key);
        return it != r.end() && !it->is_string() && !(nullable && it->is_null());
    };
    const auto use = [&](const std::string& line) {
        if (line.empty() || line == "\r") return;
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (!r.is_object()) {
            ++skipped;
            return;
        }
        const auto outcome = r.find("outcome");
        if (outcome == r.end()) return;  // a record of another kind (list's, say)
        if (!outcome->is_object() || odd(*outcome, "name", false) || odd(r, "serial", true) ||
            odd(r, "firmwareSerial", true) || odd(r, "sha256", false) || odd(r, "moduleSha256", false)) {
            ++skipped;
            return;
        }
        if (text(*outcome, "name").value_or("") != "success") return;
        const std::optional<std::string> serial = text(r, "serial");
        if (!serial || text(r, "sha256").value_or("") != inputs.imageSha256) return;
        if (!inputs.moduleSha256.empty() && text(r, "moduleSha256").value_or("") != inputs.moduleSha256) return;
        // The board as it rests after its job: in its firmware.
        passed.insert(text(r, "firmwareSerial").value_or(*serial));
    };
    std::string line;
    bool tooLong = false;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                if (tooLong) {
                    ++skipped;
                } else {
                    use(line);
                }
                line.clear();
                tooLong = false;
            } else if (!tooLong) {
                line += buffer[i];
                if (line.size() > kLongestRecordLine) {
                    tooLong = true;
                    line.clear();
                    line.shrink_to_fit();
                }
            }
        }
    }
    if (tooLong) {
        ++skipped;
    } else if (!line.empty()) {
        use(line);
    }
    return passed;
}

}  // namespace

int RunStation(const StationOptions& options, IComManager* manager, RecordLog& records, StationObserver* observer)
{
    g_observer = observer;
    struct Unobserved {
        ~Unobserved() { g_observer = nullptr; }
    } unobserved;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    RemoveStaleWorkFolders(temp);
    // A folder of its own that no other user can read (the firmware is
    // copied there) or make in its place.
    const fs::path work = host::MakePrivateFolder(temp.string(), kWorkPrefix + std::to_string(host::OwnPid()) + "-");
    if (work.empty()) {
        Out("station: cannot make a working directory in %s\n", temp.string().c_str());
        return kExitIo;
    }
    // Nothing of a station that does not start stays behind.
    struct Cleanup {
        fs::path work;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(work, ignored);
        }
    } cleanup{work};
    // Records appended to the package, the module or the job would spoil the very file the line writes from.
    for (const auto& [file, what] : {std::pair{options.package, "package"}, std::pair{options.hex, "module"},
                                     std::pair{options.job, "job file"}}) {
        if (records.SameFileAs(file)) {
            Out("station: the record log %s is the %s %s: name another file for the records\n", records.path().c_str(),
                what, file.c_str());
            return kExitUsage;
        }
    }
    Inputs inputs;
    if (const int checked = CheckInputs(options, manager, work, inputs); checked != kExitOk) return checked;
    if (const int expected = CheckExpected(options, inputs); expected != kExitOk) return expected;
    if (const int traced = WriteBatch(options, work, inputs); traced != kExitOk) return traced;
    std::optional<Probe> probe;
    // The emulated bus (umockdev) names a process's event socket after its
    // descriptor's number, and of two processes whose sockets have the same
    // number the later gets the news of both. The workers open theirs at the
    // lowest free number; each station opens its own above them, at a height
    // of its own: the first slot no other station on this computer holds.
    std::unique_ptr<plat::FileLock> slot;
    int floor = kStationDescriptors;
    for (int k = 0; k < kStationSlots && !slot; ++k) {
        slot = plat::FileLock::TryLock((temp / ("korvel-station-slot-" + std::to_string(k) + ".lock")).native());
        if (slot) floor = kStationDescriptors + k * kSlotDescriptors;
    }
    {
        const host::DescriptorsAside aside(floor);
        probe.emplace(manager);
    }
    if (!probe->ok()) {
        Out("station: %s\n", korvel::Explained(korvel::Outcome::NoTransport, plat::UserReadsChinese()).c_str());
        return kExitUnavailable;
    }
    // A system without the transport's USB layer would show an empty bus for ever.
    if (probe->Unlistable()) {
        Out("station: %s\n", korvel::Explained(korvel::Outcome::WinUsbMissing, plat::UserReadsChinese()).c_str());
        return korvel::Row(korvel::Outcome::WinUsbMissing).exitCode;
    }
    InstallInterruptHandlers(nullptr, true);
    host::KeepChildStatuses();
    StationRules rules;
    const std::vector<std::string> served = Listed(options.ports);
    rules.served.insert(served.begin(), served.end());
    for (const std::string& port : served) rules.servedText += (rules.servedText.empty() ? "" : ",") + port;
    const std::vector<std::string> serials = Listed(options.serials);
    rules.servedSerials.insert(serials.begin(), serials.end());
    for (const std::string& serial : serials) {
        rules.servedSerialsText += (rules.servedSerialsText.empty() ? "" : ",") + serial;
    }
    rules.maxDevices = options.maxDevices;
    rules.again = options.again;
    rules.uniqueSerials = options.uniqueSerials;
    rules.serialsChange = options.serialsChange;
    // Only serial numbers that are each board's own say a board passed before.
    int skippedLines = 0;
    if (options.uniqueSerials) rules.passedBefore = PassedInLog(records, inputs, skippedLines);
    rules.procedure = options.hex.empty() ? "firmware" : "firmware+debug-module";
    rules.restartWaitMs = kRestartWaitMs;
    rules.imageLength = inputs.imageLength;
    rules.moduleLength = inputs.moduleLength;
    rules.failureAlarm = options.failureAlarm;
    rules.fixture = options.fixture;
    if (rules.fixture.empty()) {
        for (const std::string& port : served) rules.fixture.emplace_back(port, "");
    }
    if (!host::kSecondCtrlCStopsWorkers) {
        rules.secondStops = false;
        rules.secondCtrlC = "each finishes its board (on Windows a second Ctrl-C does not stop them)";
    }
    if (!options.quiet) {
        Out("station: package %s, %zu bytes, SHA-256 %s\n", options.package.c_str(), inputs.package.size(),
            inputs.packageSha256.c_str());
        if (!options.hex.empty()) {
            Out("station: module %s, %zu bytes, SHA-256 %s\n", options.hex.c_str(), inputs.hex.size(),
                inputs.hexSha256.c_str());
        }
        if (!options.job.empty()) {
            Out("station: job %s, SHA-256 %s: run as it stands\n", options.job.c_str(), options.jobSha256.c_str());
        }
        if (inputs.hashesChecked) {
            Out("station: hashes as expected %s\n", options.job.empty() ? "(--expect-sha256)" : "(the job's)");
        }
        Out("station: records to %s\n", records.enabled() ? records.path().c_str() : "(none: no --json)");
        if (skippedLines > 0) {
            Out("station: %d line(s) of %s are no record it can read, and were skipped\n", skippedLines,
                records.path().c_str());
        }
        if (!rules.passedBefore.empty()) {
            Out("station: %zu board(s) already upgraded with this package in %s are not written again%s\n",
                rules.passedBefore.size(), records.path().c_str(),
                options.again ? " -- but --again writes them" : " (--again writes them)");
        }
        Out("station: waiting for 0483:5757 devices%s%s (Ctrl-C ends)\n",
            rules.servedText.empty() ? "" : (" on " + rules.servedText).c_str(),
            rules.servedSerialsText.empty() ? "" : (" with serial " + rules.servedSerialsText).c_str());
        std::fflush(stdout);
    }
    // A port named for this station that is not on the bus is said at once: a typo, or a board not yet in.
    if (!served.empty()) {
        std::set<std::string> present;
        const std::optional<std::vector<Attached>> now = probe->Devices();
        for (const Attached& device : now.value_or(std::vector<Attached>{})) {
            if (!device.gone) present.insert(device.port);
        }
        for (const std::string& port : served) {
            if (now && !present.count(port)) Out("station: port %s (--device) has no board on it now\n", port.c_str());
        }
        std::fflush(stdout);
    }
    Station station(options, inputs, records, work);
    StationCore core(rules, station);
    int code = kExitOk;
    {
        BusWatch bus(*probe);
        code = station.Run(bus, core);
    }
    return code;
}

}  // namespace station
