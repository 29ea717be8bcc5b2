// One procedure's run on one device, as every command that writes runs it:
// the Strell binding, the tapping transport, the procedure, the outcome made
// exact, what the console is told, and the record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/attached.h"
#include "cli/command.h"
#include "cli/console_report.h"
#include "cli/transport_tap.h"
#include "icom_manager.h"
#include "upgrade/outcome.h"
#include "upgrade/procedures.h"

namespace station {
class RecordLog;
}  // namespace station

namespace cli {
class TappingManager;

// The Strell binding, for the life of one command, as the window has it.
class Binding {
public:
    Binding();
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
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
TransportState Transport(const TappingManager& tap);

// One procedure's run, and what the records say of it.
struct Ran {
    korvel::ProcedureResult result;                      // the procedure's own outcome
    korvel::Outcome outcome = korvel::Outcome::Success;  // made exact: what the user is told
    int exitCode = 0;
    double seconds = 0;
    std::string port;
    std::string serial;
    std::string error;       // a file that could not be read: the framework's own report
    std::string detail;      // what the failure is about (FailureDetail), in English; "" where the reason says all
    std::string detailZh;    // the same in Chinese
    std::string otherKind;   // the file is of the other procedure's kind: which command takes it
    BoardEvidence evidence;  // what the run saw of its board, mode by mode
};

// `onReset` hears each reset just before it goes out, and 0 when it did not
// go out after all (a station's worker tells its station). `evidence` is
// the job's, kept across its runs; null: the run's own, from --serial.
Ran RunOne(const Options& options, bool firmware, IComManager* manager, ConsoleReport& report,
           std::function<void(char)> onReset = {}, BoardEvidence* evidence = nullptr);

nlohmann::json Record(const Ran& ran, const std::string& procedure);
// The serial numbers a board showed, mode by mode, and another board found in its place.
void AddEvidence(nlohmann::json& record, const BoardEvidence& evidence);

// Writes the record; a record that could not be written turns a success into
// exit 73, and says where and why in `lost`.
int Keep(station::RecordLog& records, const nlohmann::json& record, int exitCode, std::string* lost = nullptr);

// What a success wrote where, in one line.
std::string SuccessLine(const Ran& ran, bool firmware);

// The matching devices attached now, as the transport lists them without
// opening any; nothing when the transport cannot list.
std::optional<std::vector<station::Attached>> AttachedNow(IComManager* manager, HRESULT* listed = nullptr);

// firmware and debug-module: the whole command.
int RunProcedure(const Options& options, bool firmware, station::RecordLog& records);

}  // namespace cli
