// The device model presented as USB devices 0483:5757 through umockdev: a
// testbed with emulated sysfs entries and device nodes, whose usbdevfs
// requests are served from the model on real time. A process that creates
// an emulator and runs under umockdev's preload library (or a child started
// with Environment()) sees the devices through an unchanged libusb.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "loader_device.h"

namespace devsim {

class UsbEmulator : public Bus {
public:
    // One emulated device per entry, on ports 1-1, 1-2, ... of bus 1.
    explicit UsbEmulator(const std::vector<Options>& devices);
    ~UsbEmulator() override;
    UsbEmulator(const UsbEmulator&) = delete;
    UsbEmulator& operator=(const UsbEmulator&) = delete;

    std::size_t count() const override { return m_devices.size(); }
    // "1-1", "1-2", ...: the port path a host sees for device i (from 0).
    std::string PortPath(std::size_t i) const override;

    // Pulls device i out and, once it has left the bus, puts a new device with
    // `options` on its port (arriving at options.arriveAtMs, the emulator's clock);
    // with `sameAddress`, at the address the one before it had, as a bus
    // whose numbers came round again gives it.
    void Replace(std::size_t i, const Options& options, bool sameAddress = false) override;

    // Waits until every device that is coming back is attached again; false on time-out.
    bool WaitSettled(std::chrono::milliseconds timeout);

    // The testbed's root directory (UMOCKDEV_DIR) for a child process.
    std::string RootDir() const;

    // Milliseconds since the emulator started: the model's clock.
    Millis Now() const override;

    struct Device;
    struct Node;

private:
    static int HandleIoctl(void* handler, void* client, void* data);
    static void ClientVanished(void* handler, void* client, void* data);
    std::mutex& Mutex() const override { return m_mutex; }
    LoaderDevice& Model(std::size_t i) override;
    void Maintain();
    // Both change the device's state under the lock and then talk to the
    // testbed without it: umockdev's thread may be waiting for that lock.
    void Attach(Device& device, std::unique_lock<std::mutex>& lock);
    int NextDevnum();
    void Detach(Device& device, std::unique_lock<std::mutex>& lock, bool announce = true);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Device>> m_devices;
    void* m_testbed = nullptr;  // UMockdevTestbed
    std::chrono::steady_clock::time_point m_start;
    std::set<std::string> m_handled;  // device nodes that have had a handler: a reused number replaces it
    int m_nextDevnum = 2;             // the kernel's: the next free number after the last one given, 2..127 and round
    bool m_stopping = false;
    std::thread m_maintenance;
};

}  // namespace devsim
