// The station's run: its inputs checked, its folder made, the bus watched,
// the decisions and the hands put together. Each concern lives in a file of
// its own: inputs.cpp, bus_watch.cpp, workers.cpp, stale_folders.cpp; what
// the operator sees is the observer's.
#include "station/station.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ledger/ledger.h"
#include "platform/file_lock.h"
#include "platform/language.h"
#include "station/board_notes.h"
#include "station/bus_watch.h"
#include "station/host.h"
#include "station/inputs.h"
#include "station/interrupt.h"
#include "station/record.h"
#include "station/stale_folders.h"
#include "station/station_core.h"
#include "station/workers.h"
#include "upgrade/error_text.h"
#include "upgrade/procedures.h"

namespace station {

using korvel::kExitIo;
using korvel::kExitOk;
using korvel::kExitUnavailable;
using korvel::kExitUsage;

namespace {

namespace fs = std::filesystem;

// How long the procedures themselves wait for a board's restart.
constexpr std::uint64_t kRestartWaitMs = korvel::kRestartPauseMs + korvel::kRestartGraceMs;

StationRules RulesFor(const StationOptions& options, const Inputs& inputs)
{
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
    return rules;
}

// What the station starts on, said once.
void Banner(const StationOptions& options, const Inputs& inputs, const RecordLog& records, const StationRules& rules,
            int skippedLines, StationObserver& observer)
{
    const auto say = [&observer](const std::string& line) { observer.Says(line); };
    say("station: package " + options.package + ", " + std::to_string(inputs.package.size()) + " bytes, SHA-256 " +
        inputs.packageSha256);
    if (!options.hex.empty()) {
        say("station: module " + options.hex + ", " + std::to_string(inputs.hex.size()) + " bytes, SHA-256 " +
            inputs.hexSha256);
    }
    if (!options.job.empty())
        say("station: job " + options.job + ", SHA-256 " + options.jobSha256 + ": run as it stands");
    if (inputs.hashesChecked) {
        say(std::string("station: hashes as expected ") + (options.job.empty() ? "(--expect-sha256)" : "(the job's)"));
    }
    say("station: records to " + (records.enabled() ? records.path() : std::string("(none: no --json)")));
    if (skippedLines > 0) {
        say("station: " + std::to_string(skippedLines) + " line(s) of " + records.path() +
            " are no record it can read, and were skipped");
    }
    if (!rules.passedBefore.empty()) {
        say("station: " + std::to_string(rules.passedBefore.size()) +
            " board(s) already upgraded with this package in " + records.path() + " are not written again" +
            (options.again ? " -- but --again writes them" : " (--again writes them)"));
    }
    say("station: waiting for 0483:5757 devices" + (rules.servedText.empty() ? "" : " on " + rules.servedText) +
        (rules.servedSerialsText.empty() ? "" : " with serial " + rules.servedSerialsText) + " (Ctrl-C ends)");
}

// The line's ledger, reached before any board: the job must be approved
// there, and the journal is the record file.
int OpenLedger(const StationOptions& options, const Inputs& inputs, const RecordLog& records,
               std::unique_ptr<ledger::Ledger>& line, std::string& said)
{
    const std::string shown = ledger::Masked(options.ledger);
    if (options.job.empty()) {
        said =
            "station: a station on the line's ledger runs an approved job: give --job FILE (the line's engineer "
            "approves it with korvel-cli job approve FILE --ledger URL)";
        return kExitUsage;
    }
    if (!records.enabled() || records.path() == "-") {
        said = "station: a station on the line's ledger keeps its journal in a record file, not on standard output";
        return kExitUsage;
    }
    std::string why;
    std::unique_ptr<ledger::Db> db = ledger::Connect(options.ledger, 10000, why);
    if (db && !ledger::EnsureSchema(*db, why)) db.reset();
    if (!db) {
        said = "station: cannot use the line's ledger " + shown + ": " + why +
               "\nstation: the job's approval cannot be checked, so the station does not start; its records wait in " +
               records.path();
        return kExitUnavailable;
    }
    const ledger::JobHashes hashes{options.jobSha256, options.job, inputs.packageSha256, inputs.hexSha256};
    std::string approval;
    switch (ledger::CheckApproval(*db, hashes, approval)) {
    case ledger::Approval::Approved: break;
    case ledger::Approval::NotApproved:
        said = "station: job " + options.job + " (SHA-256 " + options.jobSha256 + ") is not approved in the line's " +
               "ledger " + shown + ": the line's engineer approves it with korvel-cli job approve " + options.job +
               " --ledger URL";
        return korvel::kExitBadInput;
    case ledger::Approval::FilesDiffer:
        said = "station: job " + options.job + " is " + approval + " than it names now: it does not start";
        return korvel::kExitBadInput;
    case ledger::Approval::Unknown:
        said = "station: cannot read the job's approval in the line's ledger " + shown + ": " + approval;
        return kExitUnavailable;
    }
    ledger::LedgerSettings settings;
    settings.url = options.ledger;
    settings.host = host::HostName();
    settings.station = options.stationName.empty() ? settings.host : options.stationName;
    settings.journal = records.path();
    settings.job = options.job;
    settings.imageSha256 = inputs.imageSha256;
    settings.moduleSha256 = inputs.moduleSha256;
    settings.uniqueSerials = options.uniqueSerials;
    line = std::make_unique<ledger::Ledger>(settings, std::move(db));
    said = "station: ledger " + shown + " as " + settings.station + ": connected; the job is " + approval +
           (options.uniqueSerials ? std::string("; each board's serial number is claimed there before it is written") +
                                        (options.offlineWrite ? " (written on while the ledger is away)" : "")
                                  : std::string("; records only (the serial numbers are not unique)"));
    return kExitOk;
}

}  // namespace

int RunStation(const StationOptions& options, IComManager* manager, RecordLog& records, StationObserver& observer)
{
    const auto say = [&observer](const std::string& line) { observer.Says(line); };
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    RemoveStaleWorkFolders(temp);
    // A folder of its own that no other user can read (the firmware is
    // copied there) or make in its place.
    const fs::path work = host::MakePrivateFolder(temp.string(), kWorkPrefix + std::to_string(host::OwnPid()) + "-");
    if (work.empty()) {
        say("station: cannot make a working directory in " + temp.string());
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
            say("station: the record log " + records.path() + " is the " + what + " " + file +
                ": name another file for the records");
            return kExitUsage;
        }
    }
    Inputs inputs;
    std::string why;
    int code = CheckInputs(options, manager, work, inputs, why);
    if (code == kExitOk) code = CheckExpected(options, inputs, why);
    if (code == kExitOk) code = WriteBatch(options, work, inputs, why);
    if (code != kExitOk) {
        say(why);
        return code;
    }
    std::unique_ptr<ledger::Ledger> line;
    std::string ledgerLine;
    if (!options.ledger.empty()) {
        code = OpenLedger(options, inputs, records, line, ledgerLine);
        if (code != kExitOk) {
            say(ledgerLine);
            return code;
        }
        // Whatever the journal holds from before goes in first.
        line->JournalGrew();
    }
    std::optional<Probe> probe;
    probe.emplace(manager);
    if (!probe->ok()) {
        say("station: " + korvel::Explained(korvel::Outcome::NoTransport, plat::UserReadsChinese()));
        return kExitUnavailable;
    }
    // A system without the transport's USB layer would show an empty bus for ever.
    if (probe->Unlistable()) {
        say("station: " + korvel::Explained(korvel::Outcome::WinUsbMissing, plat::UserReadsChinese()));
        return korvel::Row(korvel::Outcome::WinUsbMissing).exitCode;
    }
    InstallInterruptHandlers(nullptr, true);
    host::KeepChildStatuses();
    StationRules rules = RulesFor(options, inputs);
    // Only serial numbers that are each board's own say a board passed before.
    int skippedLines = 0;
    if (options.uniqueSerials) rules.passedBefore = PassedInLog(records, inputs, skippedLines);
    if (!options.quiet) Banner(options, inputs, records, rules, skippedLines, observer);
    if (!options.quiet && line) say(ledgerLine);
    // A port named for this station that is not on the bus is said at once: a typo, or a board not yet in.
    if (!rules.served.empty()) {
        std::set<std::string> present;
        const std::optional<std::vector<Attached>> now = probe->Devices();
        for (const Attached& device : now.value_or(std::vector<Attached>{})) {
            if (!device.gone) present.insert(device.port);
        }
        for (const std::string& port : Listed(options.ports)) {
            if (now && !present.count(port)) say("station: port " + port + " (--device) has no board on it now");
        }
    }
    HandsSettings hands;
    hands.work = work;
    hands.package = (work / kPackageCopy).string();
    if (!options.hex.empty()) hands.hex = (work / kModuleCopy).string();
    hands.batch = (work / kBatchFile).string();
    hands.batchFields = inputs.batch;
    hands.trace = options.trace;
    hands.quiet = options.quiet;
    // The boards earlier stations left in place, passed and not lifted since.
    std::string noNotes;
    const BoardNotes notes(host::BoardNotesFolder(noNotes));
    if (notes.folder().empty()) {
        say("station: no folder to keep the boards it leaves in place (" + noNotes +
            "): a later station may write them again");
    }
    hands.notes = &notes;
    hands.ledger = line.get();
    hands.offlineWrite = options.offlineWrite;
    Station station(SystemWorld(), observer, records, hands);
    StationCore core(rules, station);
    for (const LeftBoard& board : notes.All()) core.Inherit(board);
    BusWatch bus(*probe);
    return station.Run(bus, core);
}

}  // namespace station
