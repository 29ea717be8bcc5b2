// The transport of the test Taphel: a packet port onto the in-process device
// model, on the test's virtual clock. A read the device would not answer in
// time fails at once and moves the clock on by its time-out.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "com_object.h"
#include "components.h"
#include "plugin_export.h"
#include "simulation.h"
#include "taphel_classes.h"

namespace {

// Not owned: the test keeps the simulation alive while it is attached. Null means that
// Standalone() is used instead.
sim::Simulation* g_attached = nullptr;

// The device this library serves when no test attached one (see kStandaloneDeviceVariable).
sim::Simulation* Standalone()
{
    // The initialiser runs once, at the first call, so the variable is read once and a null result
    // is kept as well. The simulation and its device are never deleted and last until the process
    // ends.
    static sim::Simulation* standalone = []() -> sim::Simulation* {
        const char* mode = std::getenv(sim::kStandaloneDeviceVariable);
        if (mode == nullptr) return nullptr;
        devsim::Options options;
        // Only the exact text "loader" selects the loader; any other value, even an empty one,
        // starts the device in firmware mode.
        options.mode = std::strcmp(mode, "loader") == 0 ? devsim::Mode::Loader : devsim::Mode::Firmware;
        auto* simulation = new sim::Simulation;
        simulation->device = new devsim::LoaderDevice(options);
        simulation->realTime = true;
        return simulation;
    }();
    return standalone;
}

// The simulation every call talks to, with its clock brought up to date.
sim::Simulation* Current()
{
    sim::Simulation* simulation = g_attached ? g_attached : Standalone();
    if (simulation && simulation->realTime) {
        // The clock's zero is the first call in real time, and each later call of Current() renews
        // now from it. On the virtual clock now is left alone and moves only where DoRead or the
        // test moves it.
        static const auto start = std::chrono::steady_clock::now();
        simulation->now = static_cast<devsim::Millis>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    return simulation;
}

// As HRESULTs these codes are negative, which keeps them apart from the positive byte count that a
// successful Read returns.
constexpr HRESULT kNoDevice = HResult(0x80070015);  // device not ready
constexpr HRESULT kAccessDenied = HResult(0x80070005);
constexpr HRESULT kTimedOut = HResult(0x800705B4);

// Every call but SelectDevice ends in Log, which notes the call with its result in the simulation.
// The port holds only the selected ids and its connection; all device state is reached through
// Current().
class SimulatedPort final : public taphel::ComObject<SimulatedPort, IPortFactory, IPacketPort> {
public:
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override
    {
        // The ids are not checked here; a wrong pair shows only when DoOpen compares them.
        m_vendor = vendorId;
        m_product = productId;
        if (Current()) {
            Current()->selectedVendor = vendorId;
            Current()->selectedProduct = productId;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Open() override { return Log(sim::PortCall::Open, 0, 0, DoOpen()); }

    HRESULT STDMETHODCALLTYPE Close() override
    {
        m_open = false;
        return Log(sim::PortCall::Close, 0, 0, S_OK);
    }

    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                    std::uint32_t timeoutMs) override
    {
        HRESULT result = kNoDevice;
        if (Live()) {
            // A live device gets the bytes even if the test has set a writeResult; that value
            // replaces only what the caller is told. Without a connection nothing is delivered.
            Current()->device->Receive(Current()->now, buffer, length);
            result = Current()->writeResult.value_or(S_OK);
        }
        return Log(sim::PortCall::Write, length, timeoutMs, result);
    }

    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                   std::uint32_t timeoutMs) override
    {
        // DoRead runs before Log is entered, so the entry holds the final result: the byte count,
        // or the error after the clock has moved.
        return Log(sim::PortCall::Read, length, timeoutMs, DoRead(buffer, length, timeoutMs));
    }

    HRESULT STDMETHODCALLTYPE Purge() override
    {
        if (Live()) Current()->device->DropReadable(Current()->now);
        return Log(sim::PortCall::Purge, 0, 0, S_OK);
    }

private:
    // A connection belongs to one generation of the device: a port opened at generation 3 is dead
    // once the device reports 4, although m_open is still true.
    bool Live() const
    {
        return m_open && Current() && Current()->device->Present(Current()->now) &&
               Current()->device->Generation() == m_generation;
    }

    HRESULT DoOpen()
    {
        if (!Current()) return kNoDevice;
        devsim::LoaderDevice& device = *Current()->device;
        // Tested before Live(), so the fault also refuses an Open on a port that is already
        // connected.
        if (device.faults().refuseOpen) return kAccessDenied;
        if (Live()) return S_OK;
        // A connection to a device that went away or restarted is stale: drop it and start afresh.
        m_open = false;
        // Both ids start at 0, so Open without a matching SelectDevice finds no device.
        if (m_vendor != 0x0483 || m_product != 0x5757 || !device.Present(Current()->now)) return kNoDevice;
        m_open = true;
        m_generation = device.Generation();
        return S_OK;
    }

    HRESULT DoRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs)
    {
        // An empty read succeeds before the connection is looked at, so it works on a closed port
        // too.
        if (length == 0) return S_OK;
        if (!Live()) return kNoDevice;
        devsim::LoaderDevice& device = *Current()->device;
        // Either empty or the time from which length bytes can be read. The read is all or
        // nothing: fewer bytes count as no answer.
        auto at = device.ReadableAt(length);
        if (Current()->realTime) {
            // Real time: wait for the answer as a real port would, up to the time-out.
            const devsim::Millis deadline = Current()->now + timeoutMs;
            // Each Current() in the condition renews now from the real clock, which is what brings
            // the loop to its deadline.
            while ((!at || *at > Current()->now) && Current()->now < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                at = device.ReadableAt(length);
            }
            if (!at || *at > Current()->now) return kTimedOut;
        } else if (!at || *at > Current()->now + timeoutMs) {
            // With now at 1000 and a time-out of 200, an answer due at 1300 fails and leaves the
            // clock at 1200, while one due at 1150 is read with the clock at 1150.
            Current()->now += timeoutMs;
            return kTimedOut;
        }
        // The answer may have been ready for a while; the maximum keeps the clock from running
        // backwards.
        Current()->now = std::max(Current()->now, *at);
        device.Take(Current()->now, buffer, length);
        return static_cast<HRESULT>(length);
    }

    HRESULT Log(sim::PortCall::Kind kind, std::uint32_t length, std::uint32_t timeout, HRESULT result)
    {
        // With no simulation there is nowhere to note the call, and the result just passes
        // through.
        if (Current()) Current()->calls.push_back({kind, length, timeout, result});
        return result;
    }

    std::int32_t m_vendor = 0;
    std::int32_t m_product = 0;
    bool m_open = false;
    std::uint32_t m_generation = 0;
};

}  // namespace

taphel::Creator taphel::TransportCreator() { return &taphel::CreateObject<SimulatedPort>; }

// Takes effect at the next call of any port, since Current() looks the pointer up each time; null
// detaches.
PLUGIN_EXPORT void SimTaphel_Attach(sim::Simulation* simulation) { g_attached = simulation; }
