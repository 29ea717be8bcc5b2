#include <chrono>

#include "platform/module.h"
#include "station/child.h"
#include "station/host.h"
#include "station/interrupt.h"
#include "station/world.h"

namespace station {

namespace {

class ChildWorker final : public WorkerProcess {
public:
    bool Ended(int* exitCode) override { return m_child.Ended(exitCode); }
    std::string ReadOutput() override { return m_child.ReadOutput(); }
    std::intptr_t Output() const override { return m_child.Output(); }
    void AskToStop() override { m_child.AskToStop(); }
    void Kill() override { m_child.Kill(); }
    Child& child() { return m_child; }

private:
    Child m_child;
};

class HeldClaim final : public Held {
public:
    explicit HeldClaim(std::unique_ptr<plat::Claim> claim) : m_claim(std::move(claim)) {}

private:
    std::unique_ptr<plat::Claim> m_claim;
};

class Computer final : public StationWorld {
public:
    std::uint64_t Now() override
    {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    std::unique_ptr<WorkerProcess> Start(const worker::Job& job, bool passErrors,
                                         const std::string& errorsFile) override
    {
        // The worker is korvel-cli, beside whichever program runs the station.
        static const std::string program = plat::ToUtf8(plat::ProgramDirectory() + PLAT_TEXT("korvel-cli"));
        auto process = std::make_unique<ChildWorker>();
        if (!process->child().Start(program, worker::Arguments(job), passErrors, errorsFile)) return nullptr;
        return process;
    }
    void Await(const std::vector<std::intptr_t>& handles, int timeoutMs, std::set<std::intptr_t>& ready,
               bool& all) override
    {
        host::AwaitReadable(handles, timeoutMs, ready, all);
    }
    std::unique_ptr<Held> Claim(const std::string& name, plat::Claim::Result& result, std::string& why) override
    {
        auto claim = plat::Claim::Take(name, &result, &why);
        if (!claim) return nullptr;
        return std::make_unique<HeldClaim>(std::move(claim));
    }
    int Interrupts() override { return station::Interrupts(); }
};

}  // namespace

StationWorld& SystemWorld()
{
    static Computer computer;
    return computer;
}

}  // namespace station
