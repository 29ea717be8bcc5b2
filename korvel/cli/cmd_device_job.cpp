#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "station/attached.h"
#include "cli/command.h"
#include "cli/exit_codes.h"
#include "station/interrupt.h"
#include "station/record.h"
#include "cli/run_one.h"
#include "cli/transport_tap.h"
#include "station/worker_protocol.h"
#include "link/device_link.h"
#include "platform/file.h"
#include "platform/claim.h"
#include "platform/pause.h"
#include "upgrade/failure_detail.h"

using namespace korvel;

namespace cli {

namespace {

// After the firmware's last restart: the device is let go, and waited for
// until it answers again (as an operator waits before the second button).
// False when it did not come back in time, or another board came instead.
bool AwaitReturn(const Options& options, IComManager* manager, BoardEvidence& evidence)
{
    TapOptions tap;
    tap.pinnedPort = options.device;
    tap.evidence = &evidence;
    TappingManager pinned(manager, tap);
    CDeviceLink link(&pinned);
    bool back = false;
    // Another board on the port will not turn into this one: no use waiting.
    for (std::uint32_t waited = 0; waited < kRestartPauseMs + kRestartGraceMs && !back && !evidence.refused;
         waited += kRestartRetryMs) {
        plat::Pause(kRestartRetryMs);
        back = link.Connect();
    }
    link.Disconnect();
    return back;
}

// What a worker tells the station as it goes (cli/worker_protocol.h).
// Progress goes at most every kProgressEvery: each line wakes the station,
// and on a line of eight boards a line a block is thousands of wake-ups;
// what is held back goes before a restart or the record.
class WorkerReport final {
public:
    void Base(std::uint32_t bytes) { m_base = bytes; }
    void Progress(std::int32_t position)
    {
        if (position <= 0) return;  // the bar's reset at the end is no news
        m_pending = m_base + static_cast<std::uint32_t>(position);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_sent < kProgressEvery) return;
        m_sent = now;
        Flush();
    }
    // Before the reset goes out: the station then knows the board's next
    // arrival is its return, whenever the bus shows it.
    void Restart(char target)
    {
        Flush();
        // Stamped as it goes: the station may read it late, and times the board's return from this.
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
        Line(target != 0 ? station::worker::RestartLine(static_cast<std::uint64_t>(at.count()))
                         : station::worker::kNoRestart);
    }
    void Record(const nlohmann::json& record)
    {
        Flush();
        Line(station::worker::RecordLine(record));
    }

private:
    static constexpr std::chrono::milliseconds kProgressEvery{50};
    void Flush()
    {
        if (m_pending == m_told) return;
        m_told = m_pending;
        Line(station::worker::ProgressLine(m_told));
    }
    static void Line(const std::string& line)
    {
        // A station that died closed the pipe: the job goes on, its record goes to the log.
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    std::uint32_t m_base = 0;
    std::uint32_t m_pending = 0;  // acknowledged so far
    std::uint32_t m_told = 0;     // what the station was told
    std::chrono::steady_clock::time_point m_sent{};
};

}  // namespace

// The station's worker for one device; not for people. Its arguments and
// the lines it reports are the worker protocol's (cli/worker_protocol.h).
void DefineDeviceJob(CLI::App& command, Options& options)
{
    command.add_option(station::worker::kPackage, options.package)->required();
    command.add_option(station::worker::kHex, options.hex)->each([&](const std::string&) {
        options.withModule = true;
    });
    command.add_option(station::worker::kSerial, options.serial);
    command.add_option(station::worker::kAttempt, options.attempt);
    command.add_flag(station::worker::kSerialsChange, options.serialsChange);
    command.add_option(station::worker::kBatch, options.batch);
    command.add_option(station::worker::kAmbiguity, options.ambiguity);
}

// The station's worker for one device: the firmware, then the debug module
// when there is one; one record of both, written to the record log by the
// worker itself, so that it survives the station, and handed to the station.
namespace {

// The station's fields for every record of its batch (a small file of its
// own work folder); without them the record still goes, untraced.
nlohmann::json ReadBatch(const std::string& path)
{
    if (path.empty()) return nlohmann::json::object();
    plat::FileError why = plat::FileError::None;
    std::vector<std::uint8_t> bytes;
    if (const auto file = plat::InputFile::Open(plat::FromUtf8(path), &why, 64 * 1024)) {
        std::uint8_t buffer[4096];
        std::size_t got = 0;
        while (file->Read(buffer, sizeof buffer, &got) == plat::FileError::None && got > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }
    nlohmann::json batch = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (batch.is_object()) return batch;
    std::fprintf(stderr, "korvel-cli: the station's batch file %s could not be read; the record lacks its fields\n",
                 path.c_str());
    return nlohmann::json::object();
}

// The record to the log first, then to the station: one that could not be
// written says so, and the station counts it as lost rather than kept.
// The record goes to the log; the station's copy also says what the log does
// not keep: whether it was lost, and the failure's account in Chinese.
int KeepAndReport(station::RecordLog& records, nlohmann::json& record, WorkerReport& worker, int exitCode,
                  const nlohmann::json& batch, const std::string& detailZh = "")
{
    record.update(batch);
    std::string lost;
    exitCode = Keep(records, record, exitCode, &lost);
    if (!lost.empty()) record["recordLost"] = lost;
    if (!detailZh.empty()) record["detailZh"] = detailZh;
    worker.Record(record);
    return exitCode;
}

}  // namespace

int RunDeviceJob(Options& options, station::RecordLog& records)
{
    station::InstallInterruptHandlers(nullptr);
    options.sharedPackage = true;
    WorkerReport worker;
    nlohmann::json batch = ReadBatch(options.batch);
    // The record says what the station could not tell when it took the board.
    if (!options.ambiguity.empty()) batch["ambiguity"] = options.ambiguity;
    // The port is this job's until it ends, however it ends: no station, this
    // one or one started after it, begins another job on it meanwhile.
    plat::Claim::Result claimed = plat::Claim::Result::Failed;
    std::string why;
    const auto port = plat::Claim::Take(station::worker::PortClaimName(options.device), &claimed, &why);
    const bool held = claimed == plat::Claim::Result::Held;
    if (!port && !held) {
        // Without its lock a second job could start on the board: none starts here.
        Ran unlocked;
        unlocked.outcome = Outcome::WorkerFailed;
        unlocked.exitCode = kExitCantCreate;
        unlocked.port = options.device;
        unlocked.serial = options.serial;
        nlohmann::json record = Record(unlocked, options.withModule ? "firmware+debug-module" : "firmware");
        record["outcome"]["text"] = "the port's claim could not be taken (" + why + "); nothing was written";
        std::fprintf(stderr, "korvel-cli: %s\n", record["outcome"]["text"].get<std::string>().c_str());
        return KeepAndReport(records, record, worker, unlocked.exitCode, batch);
    }
    if (held) {
        Ran busy;
        busy.outcome = Outcome::DeviceBusy;
        busy.exitCode = ExitCodeFor(busy.outcome);
        busy.port = options.device;
        busy.serial = options.serial;
        nlohmann::json record = Record(busy, options.withModule ? "firmware+debug-module" : "firmware");
        record["outcome"]["text"] = "another job is writing the board on port " + options.device;
        return KeepAndReport(records, record, worker, busy.exitCode, batch);
    }
    Binding binding;
    ConsoleReport report(stderr, false, true);
    report.OnProgress([&](std::int32_t position) { worker.Progress(position); });
    const auto restart = [&](char target) { worker.Restart(target); };
    // One account of the board for the whole job: its restarts between the
    // firmware and the module are its own, checked against what it showed.
    BoardEvidence evidence;
    if (!options.serial.empty()) evidence.chosen = options.serial;
    evidence.serialsChange = options.serialsChange;
    const Ran firmware = RunOne(options, true, binding.manager(), report, restart, &evidence);
    const std::string procedure = options.withModule ? "firmware+debug-module" : "firmware";
    nlohmann::json record = Record(firmware, procedure);
    if (options.attempt > 0) record["attempt"] = options.attempt;
    if (firmware.exitCode != 0 || !options.withModule)
        return KeepAndReport(records, record, worker, firmware.exitCode, batch, firmware.detailZh);
    // The firmware's record, with the module's outcome and the two together.
    const auto awaited = std::chrono::steady_clock::now();
    if (!AwaitReturn(options, binding.manager(), evidence)) {
        // Nothing of the module goes to a board that is not back, or not this one.
        const Outcome outcome = evidence.refused ? Outcome::DeviceGone : Outcome::DeviceDidNotReturn;
        const std::string why =
            evidence.refused
                ? "the firmware is written, but another board (" + station::SerialText(*evidence.refused) +
                      ") is on its port now; the debug module was not written"
                : "the firmware is written, but the device did not come back after its restart into it; the debug "
                  "module was not written";
        std::fprintf(stderr, "korvel-cli: %s\n", why.c_str());
        record["outcome"] = {{"name", Name(outcome)}, {"text", why}};
        record["exitCode"] = ExitCodeFor(outcome);
        record["seconds"] = station::RoundSeconds(
            firmware.seconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - awaited).count());
        AddEvidence(record, evidence);
        return KeepAndReport(records, record, worker, ExitCodeFor(outcome), batch);
    }
    worker.Base(firmware.result.bytesAcknowledged);
    const Ran module = RunOne(options, false, binding.manager(), report, restart, &evidence);
    const nlohmann::json last = Record(module, procedure);
    for (const char* field : {"time", "outcome", "exitCode", "failedBlock", "failedAddress", "firmwareSerial",
                              "loaderSerial", "otherBoard", "serialChanged", "detail"}) {
        if (last.contains(field)) record[field] = last[field];
    }
    if (module.outcome == Outcome::Interrupted) {
        record["outcome"]["text"] =
            "stopped between blocks of the debug module: the firmware is complete; " + InterruptedText(false);
    }
    record["bytesAcknowledged"] = firmware.result.bytesAcknowledged + module.result.bytesAcknowledged;
    record["seconds"] = station::RoundSeconds(firmware.seconds + module.seconds);
    if (!module.result.sha256.empty()) record["moduleSha256"] = module.result.sha256;
    return KeepAndReport(records, record, worker, module.exitCode, batch, module.detailZh);
}

}  // namespace cli
