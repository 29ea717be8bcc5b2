// What korvel-devsim needs of a bus that carries the device model: umockdev's
// emulated one (UsbEmulator) or the kernel's own, through the gadget
// framework on a dummy host controller (KernelGadgets).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "loader_device.h"

namespace devsim {

class Bus {
public:
    virtual ~Bus() = default;

    virtual std::size_t count() const = 0;
    // The port path a host sees for device i (from 0).
    virtual std::string PortPath(std::size_t i) const = 0;

    // Runs `action` on device i's model while no request is being served.
    template <typename Action>
    auto With(std::size_t i, Action action)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return action(Model(i));
    }

    // Pulls device i out and, once it has left the bus, puts a new device with
    // `options` on its port (arriving at options.arriveAtMs, the bus's clock);
    // with `sameAddress`, at the address the one before it had, where the bus lets
    // its numbers be chosen.
    virtual void Replace(std::size_t i, const Options& options, bool sameAddress = false) = 0;

    // Milliseconds since the bus started: the model's clock.
    virtual Millis Now() const = 0;

protected:
    virtual std::mutex& Mutex() const = 0;
    virtual LoaderDevice& Model(std::size_t i) = 0;
};

}  // namespace devsim
