// The device model presented through the Linux kernel's own USB stack: each
// board a USB gadget (configfs and FunctionFS) on a device controller of its
// own of the dummy host controller (dummy_hcd), so that the host side of the
// same kernel enumerates it, gives it addresses, resets and removes it, and
// udev announces it, as with a real board on a hub.
//
// A restart is the gadget taken off its controller and put back after the
// restart time, with that mode's serial number; a board pulled out is taken
// off; a board in its place is put on with a new model. Needs root, configfs
// and the dummy_hcd, libcomposite and usb_f_fs modules (scripts/kernel-usb
// gives a machine that has them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "loader_device.h"

namespace devsim {

class KernelGadgets : public Bus {
public:
    // Takes `count` free device controllers (free: no other korvel-devsim
    // holds them); their host-side ports are PortPath(0..count-1). Empty,
    // with `why` said, where the kernel has too few or no gadget support.
    static std::unique_ptr<KernelGadgets> Take(std::size_t count, std::string& why);
    ~KernelGadgets() override;
    KernelGadgets(const KernelGadgets&) = delete;
    KernelGadgets& operator=(const KernelGadgets&) = delete;

    // Puts the boards on their controllers, each when it arrives; false with `why`.
    bool Start(const std::vector<Options>& devices, std::string& why);

    std::size_t count() const override { return m_gadgets.size(); }
    std::string PortPath(std::size_t i) const override;
    void Replace(std::size_t i, const Options& options, bool sameAddress = false) override;
    Millis Now() const override;

    struct Gadget;

private:
    KernelGadgets() = default;
    std::mutex& Mutex() const override { return m_mutex; }
    LoaderDevice& Model(std::size_t i) override;
    void Maintain();
    void ReadRequests(Gadget& gadget);
    void SendAnswers(Gadget& gadget);
    void ServeControl(Gadget& gadget);
    bool Bind(Gadget& gadget, std::unique_lock<std::mutex>& lock);
    void Unbind(Gadget& gadget, std::unique_lock<std::mutex>& lock);
    void HoldIfRefused(Gadget& gadget);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Gadget>> m_gadgets;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    bool m_stopping = false;
    std::thread m_maintenance;
};

}  // namespace devsim
