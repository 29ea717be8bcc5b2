// The station's hands: its workers (one process a board), its claims on
// ports, its lines and its own records. The decisions are StationCore's;
// the computer is the StationWorld's, so a test runs all of this on a
// clock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ledger/ledger.h"
#include "station/board_notes.h"
#include "station/record.h"
#include "station/station.h"
#include "station/station_core.h"
#include "station/world.h"

namespace station {

struct HandsSettings {
    std::filesystem::path work;                             // the station's own folder: the workers' errors go there
    std::string package;                                    // what each worker writes: the station's copies
    std::string hex;                                        // "": no debug module
    std::string batch;                                      // the batch's fields for the workers' records; "": none
    nlohmann::json batchFields = nlohmann::json::object();  // the same, for the station's own records
    bool trace = false;                                     // the workers' frames to standard error
    bool quiet = false;                                     // the summary only
    const BoardNotes* notes = nullptr;                      // where the boards left in place are kept; null: nowhere
    ledger::Ledger* ledger = nullptr;                       // the line's ledger; null: none
    bool offlineWrite = false;                              // boards whose claim cannot be checked are written
};

class Station final : public StationActions {
public:
    Station(StationWorld& world, StationObserver& observer, RecordLog& records, HandsSettings settings);

    // Until the decisions say the station is done; the summary said, the exit code.
    int Run(BusLooks& bus, StationCore& core);

    bool Launch(int board, const Attached& device, int attempt, bool serialsChange,
                const std::string& ambiguity) override;
    void Kill(int board) override;
    void AskToStop(int board) override;
    void Say(const std::string& line) override { Print(line, false); }
    void Note(const std::string& line) override;
    void Keep(const nlohmann::json& record) override;
    bool PortHeld(const std::string& port) override;
    PortClaim ClaimPort(const std::string& port, std::string& why) override;
    void Rests(const LeftBoard& board) override;
    void Cleared(const std::string& port) override;
    SerialClaim ClaimSerial(const std::string& serial) override;
    void ReleaseSerial(const std::string& serial) override;

private:
    struct Job {
        std::unique_ptr<WorkerProcess> worker;
        std::string output;  // its last, unfinished line
        std::optional<nlohmann::json> record;
    };

    void Print(const std::string& line, bool always);
    // Lets go of the ports the decisions no longer hold.
    void LetGo(const StationCore& core);
    // Where a worker's standard error goes: kept so a worker that dies can say why.
    std::filesystem::path ErrorsFile(int board) const;
    std::string LastWords(int board) const;
    // `all`: every worker's pipe is read, not only those the last wait found
    // with news. Whether any job ended.
    bool Reap(StationCore& core, bool all);
    void Await(const BusLooks& bus);
    int Summary(const StationCore& core);
    // The ledger's lines, and its state as the view shows it.
    void HearLedger(StationView& view);

    StationWorld& m_world;
    StationObserver& m_observer;
    RecordLog& m_records;
    const HandsSettings m_settings;
    std::map<int, Job> m_jobs;
    int m_recordFailures = 0;
    bool m_notesFailed = false;  // said once
    int m_presses = 0;           // the Ctrl-C and Stop presses the decisions were last told of
    std::map<std::string, std::unique_ptr<Held>> m_claims;  // the ports this station serves, by port
    // The workers' pipes the last wait found with news; the others are not
    // read or asked after (each look is a system call, taken per wake-up).
    std::set<std::intptr_t> m_ready;
    bool m_allReady = true;  // before the first wait, and where the wait cannot tell
    std::uint64_t m_lastWake = 0;
};

}  // namespace station
