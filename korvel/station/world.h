// What the station's hands need of the computer: its clock, worker
// processes, a wait for their lines, claims against other stations, the
// operator's Ctrl-C, and looks at the bus. The computer's own is
// SystemWorld(); a test gives one of its own, on a clock it advances, so the
// whole station runs through a line's day in no time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/claim.h"
#include "station/attached.h"
#include "station/worker_protocol.h"

namespace station {

// One look at the bus, and when it was taken (stamped before the listing).
struct BusLook {
    std::uint64_t at = 0;
    std::vector<Attached> devices;
};

// The bus as the station reads it: each look in turn.
class BusLooks {
public:
    // The looks not yet taken, oldest first; `woken`: the wait found
    // WakeHandle() readable; `failed` gets the looks that failed since the last Take.
    virtual bool Take(std::vector<BusLook>& looks, bool woken, int* failed) = 0;
    // What the station's wait waits on for news of the bus; -1: nothing.
    virtual std::intptr_t WakeHandle() const = 0;

protected:
    ~BusLooks() = default;
};

// A job's process.
class WorkerProcess {
public:
    virtual ~WorkerProcess() = default;
    // Whether it has ended, and its exit code then (negative: its status was lost).
    virtual bool Ended(int* exitCode) = 0;
    // What it wrote since the last call, without waiting.
    virtual std::string ReadOutput() = 0;
    // What the wait waits on for its lines; -1 once its output closed.
    virtual std::intptr_t Output() const = 0;
    // Asks it to stop between blocks.
    virtual void AskToStop() = 0;
    // Ends it at once.
    virtual void Kill() = 0;
};

// A claim held while the object lives (plat::Claim on a computer).
class Held {
public:
    virtual ~Held() = default;
};

class StationWorld {
public:
    // Milliseconds on the steady clock the workers stamp their restarts with.
    virtual std::uint64_t Now() = 0;
    // Starts a worker for `job`, its standard error to `errorsFile` (or passed
    // through with `passErrors`); null when none could be started.
    virtual std::unique_ptr<WorkerProcess> Start(const worker::Job& job, bool passErrors,
                                                 const std::string& errorsFile) = 0;
    // Waits at most `timeoutMs` until one of `handles` has something to read;
    // `ready`: those that have; `all`: the wait cannot tell, so look at each.
    virtual void Await(const std::vector<std::intptr_t>& handles, int timeoutMs, std::set<std::intptr_t>& ready,
                       bool& all) = 0;
    // Takes the claim `name`; null, and `result` Held or Failed (with `why`), when it is not taken.
    virtual std::unique_ptr<Held> Claim(const std::string& name, plat::Claim::Result& result, std::string& why) = 0;
    // The operator's Ctrl-C presses so far.
    virtual int Interrupts() = 0;

protected:
    ~StationWorld() = default;
};

// This computer: korvel-cli workers beside the running program.
StationWorld& SystemWorld();

}  // namespace station
