// The bus as the station watches it: the transport's listing (Probe), looked
// at in a thread of its own (BusWatch), so that the station hears of a board
// the moment the system does and the look never holds up the workers' lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "icom_manager.h"
#include "station/attached.h"
#include "station/host.h"
#include "station/world.h"

namespace station {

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
class BusWatch final : public BusLooks {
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

    // The looks not yet taken, oldest first: each one, so that a board that
    // came and went between two of the station's wake-ups is still seen;
    // `woken`: the wake-up pipe has bytes to drain; `failed` gets the looks
    // that failed since the last Take.
    bool Take(std::vector<BusLook>& looks, bool woken, int* failed) override
    {
        if (woken) m_wake.Drain();
        std::lock_guard<std::mutex> lock(m_mutex);
        looks.clear();
        looks.swap(m_looks);
        if (failed) *failed = std::exchange(m_failedLooks, 0);
        return !looks.empty();
    }
    std::intptr_t WakeHandle() const override { return m_wake.Handle(); }

private:
    void Loop();
    // A look that failed is no empty bus: the last one stands, and the next
    // try comes at the next news or safety look.
    void LookNow();
    // A device that came and went since the last look is handed over as a
    // look of its own, then gone: one socket holds one board at a time, so
    // it came and left before whatever its port holds now.
    void Publish(std::vector<Attached> devices, std::uint64_t at);

    Probe& m_probe;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::vector<Attached> m_last;  // the last look handed over
    int m_failedLooks = 0;         // looks that failed, not yet said
    std::vector<BusLook> m_looks;  // not yet taken
    host::Wake m_wake;
    std::thread m_thread;
};

}  // namespace station
