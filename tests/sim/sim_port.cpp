// The transport of the test Taphel: a packet port onto the in-process device
// model, on the test's virtual clock. A read the device would not answer in
// time fails at once and moves the clock on by its time-out.
#include <algorithm>

#include "com_object.h"
#include "components.h"
#include "plugin_export.h"
#include "simulation.h"
#include "taphel_classes.h"

namespace {

// Null until a test attaches a simulation. Each method tests it, directly or through Live(),
// before touching the device model.
sim::Simulation* g_simulation = nullptr;

constexpr HRESULT kNoDevice = HResult(0x80070015);     // device not ready
constexpr HRESULT kAccessDenied = HResult(0x80070005);
constexpr HRESULT kTimedOut = HResult(0x800705B4);

class SimulatedPort final : public taphel::ComObject<SimulatedPort, IPortFactory, IPacketPort> {
public:
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override
    {
        m_vendor = vendorId;
        m_product = productId;
        // The ids are copied out for the simulation to hold, but they are judged only when DoOpen
        // makes a new connection: changing them on a live port does not end it.
        if (g_simulation) {
            g_simulation->selectedVendor = vendorId;
            g_simulation->selectedProduct = productId;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Open() override { return Log(sim::PortCall::Open, 0, 0, DoOpen()); }

    HRESULT STDMETHODCALLTYPE Close() override
    {
        // Only the port's own flag changes. The device model is not told, so bytes it has queued
        // stay there.
        m_open = false;
        return Log(sim::PortCall::Close, 0, 0, S_OK);
    }

    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                    std::uint32_t timeoutMs) override
    {
        HRESULT result = kNoDevice;
        if (Live()) {
            // The device gets the bytes before writeResult is looked at, so a write can be
            // reported as failed although the device acts on it.
            g_simulation->device->Receive(g_simulation->now, buffer, length);
            result = g_simulation->writeResult.value_or(S_OK);
        }
        return Log(sim::PortCall::Write, length, timeoutMs, result);
    }

    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                   std::uint32_t timeoutMs) override
    {
        return Log(sim::PortCall::Read, length, timeoutMs, DoRead(buffer, length, timeoutMs));
    }

    HRESULT STDMETHODCALLTYPE Purge() override
    {
        // Purge answers S_OK even with no live connection; there is then simply nothing to drop.
        if (Live()) g_simulation->device->DropReadable(g_simulation->now);
        return Log(sim::PortCall::Purge, 0, 0, S_OK);
    }

private:
    bool Live() const
    {
        // Presence alone is not enough: a device that restarted is present again under another
        // generation, and the old connection must stay dead until the next Open.
        return m_open && g_simulation && g_simulation->device->Present(g_simulation->now) &&
               g_simulation->device->Generation() == m_generation;
    }

    HRESULT DoOpen()
    {
        if (!g_simulation) return kNoDevice;
        devsim::LoaderDevice& device = *g_simulation->device;
        // Tested before Live(), so a repeated Open on a working connection is refused too.
        if (device.faults().refuseOpen) return kAccessDenied;
        if (Live()) return S_OK;
        // A connection to a device that went away or restarted is stale: drop it and start afresh.
        m_open = false;
        if (m_vendor != 0x0483 || m_product != 0x5757 || !device.Present(g_simulation->now)) return kNoDevice;
        m_open = true;
        m_generation = device.Generation();
        return S_OK;
    }

    HRESULT DoRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs)
    {
        if (length == 0) return S_OK;
        if (!Live()) return kNoDevice;
        devsim::LoaderDevice& device = *g_simulation->device;
        const auto at = device.ReadableAt(length);
        // With the clock at 1000 and a time-out of 500, bytes readable at 1500 are still taken; at
        // 1501 the read fails and leaves the clock at 1500.
        if (!at || *at > g_simulation->now + timeoutMs) {
            g_simulation->now += timeoutMs;
            return kTimedOut;
        }
        // Bytes that were ready earlier must not turn the clock back.
        g_simulation->now = std::max(g_simulation->now, *at);
        device.Take(g_simulation->now, buffer, length);
        // Success is the byte count, a positive HRESULT, so callers cannot compare it with S_OK.
        return static_cast<HRESULT>(length);
    }

    HRESULT Log(sim::PortCall::Kind kind, std::uint32_t length, std::uint32_t timeout, HRESULT result)
    {
        // Recorded after the work is done, so the log holds the final result of each call,
        // failures included.
        if (g_simulation) g_simulation->calls.push_back({kind, length, timeout, result});
        return result;
    }

    std::int32_t m_vendor = 0;
    std::int32_t m_product = 0;
    bool m_open = false;
    std::uint32_t m_generation = 0;
};

}  // namespace

taphel::Creator taphel::TransportCreator() { return &taphel::CreateObject<SimulatedPort>; }

// The pointer is kept without ownership: the simulation must outlive its use by the port, or be
// detached first by passing null.
PLUGIN_EXPORT void SimTaphel_Attach(sim::Simulation* simulation) { g_simulation = simulation; }
