#include "cli/station.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/process.h"
#include "cli/record.h"
#include "platform/file.h"
#include "upgrade/error_text.h"
#include "upgrade/framework_error.h"
#include "upgrade/procedures.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnStop(int) { g_stop = 1; }

constexpr auto kScanPeriod = std::chrono::milliseconds(200);  // a look at the bus
constexpr auto kReapPeriod = std::chrono::milliseconds(20);   // a look at the workers

// The inputs, read and checked once: a bad file ends the station before any
// device is touched. Each worker gets its own copy of the very same bytes.
struct Inputs {
    std::vector<std::uint8_t> package;
    std::vector<std::uint8_t> hex;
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
    return read(options.hex, inputs.hex) ? kExitOk : kExitBadInput;
}

// The transport's view of the bus, for finding devices.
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
    bool ok() const { return m_control != nullptr; }
    std::vector<std::string> Ports()
    {
        char text[4096] = {};
        m_control->ListPorts(text, sizeof text);
        std::vector<std::string> ports;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) ports.push_back(line);
        }
        return ports;
    }

private:
    IUsbPortControl* m_control = nullptr;
};

struct Port {
    enum class Phase { Working, Settling } phase = Phase::Working;
    Clock::time_point lastSeen;
    Clock::time_point started;
    Child worker;
    fs::path result;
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

}  // namespace

int RunStation(const StationOptions& options, IComManager* manager)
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
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::printf("station: waiting for 0483:5757 devices (Ctrl-C ends)\n");
    std::fflush(stdout);

    std::map<std::string, Port> ports;
    int started = 0;
    int passed = 0;
    int failed = 0;
    const auto settle = std::chrono::milliseconds(options.settleMs);
    Clock::time_point lastScan;
    for (;;) {
        const auto now = Clock::now();
        const bool stopping = g_stop || (options.maxDevices > 0 && started >= options.maxDevices);
        const bool scan = now - lastScan >= kScanPeriod;
        if (scan) lastScan = now;
        for (const std::string& name : scan ? probe.Ports() : std::vector<std::string>()) {
            auto [it, fresh] = ports.try_emplace(name);
            Port& port = it->second;
            port.lastSeen = now;
            if (!fresh) continue;
            if (stopping) {
                ports.erase(it);
                continue;
            }
            // A new board: its own copy of the package, and a worker that follows it by its port.
            const int k = ++started;
            const fs::path package = work / (std::to_string(k) + ".fw");
            port.result = work / (std::to_string(k) + ".json");
            port.started = now;
            std::vector<std::string> args = {"device-job", "--device",          name, "--package", package.string(),
                                             "--json",     port.result.string()};
            if (!options.hex.empty()) args.insert(args.end(), {"--hex", (work / "module.hex").string()});
            if (!Write(package, inputs.package) || !port.worker.Start(OwnProgram(), args)) {
                std::printf("port %-10s  failed: the worker could not be started\n", name.c_str());
                ++failed;
                port.phase = Port::Phase::Settling;
            }
        }
        bool working = false;
        for (auto it = ports.begin(); it != ports.end();) {
            Port& port = it->second;
            int exitCode = 0;
            if (port.phase == Port::Phase::Working && port.worker.Ended(&exitCode)) {
                const double seconds = std::chrono::duration<double>(now - port.started).count();
                nlohmann::json record = ReadResult(port.result);
                if (!record.is_object()) {
                    // The worker died without a word: its device failed, the station goes on.
                    record = {{"time", UtcNow()},
                              {"port", it->first},
                              {"procedure", options.hex.empty() ? "firmware" : "firmware+debug-module"},
                              {"outcome", {{"name", "worker-failed"}, {"text", "the worker ended without a result"}}},
                              {"exitCode", exitCode},
                              {"seconds", seconds},
                              {"bytesAcknowledged", 0}};
                }
                const bool ok = exitCode == 0;
                ok ? ++passed : ++failed;
                std::printf("port %-10s  %s  %.1f s  %u bytes\n", it->first.c_str(),
                            ok ? "success" : record["outcome"].value("text", "failed").c_str(), seconds,
                            record.value("bytesAcknowledged", 0u));
                std::fflush(stdout);
                if (!options.json.empty() && !AppendRecord(options.json, record)) {
                    std::printf("station: cannot write to %s\n", options.json.c_str());
                }
                port.phase = Port::Phase::Settling;
                port.lastSeen = now;
            }
            // The device that comes back after its last restart is the same board:
            // the port is free only once it has been gone for the settle time.
            if (scan && port.phase == Port::Phase::Settling && now - port.lastSeen > settle) {
                it = ports.erase(it);
                continue;
            }
            working = working || port.phase == Port::Phase::Working;
            ++it;
        }
        if (!working && (g_stop || (options.maxDevices > 0 && started >= options.maxDevices))) break;
        std::this_thread::sleep_for(kReapPeriod);
    }
    fs::remove_all(work, ec);
    std::printf("station: %d device%s, %d passed, %d failed\n", started, started == 1 ? "" : "s", passed, failed);
    if (started == 0) return kExitUnavailable;
    return failed == 0 ? kExitOk : kExitIo;
}

}  // namespace cli
