// What a test shares with the simulated transport inside the test build of
// Taphel: the device model, one virtual clock, and a record of port calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "loader_device.h"

namespace sim {

struct PortCall {
    enum Kind { Open, Close, Write, Read, Purge } kind;
    std::uint32_t length = 0;
    std::uint32_t timeout = 0;
    std::int32_t result = 0;
    bool operator==(const PortCall&) const = default;
};

struct Simulation {
    devsim::LoaderDevice* device = nullptr;
    devsim::Millis now = 0;  // the one clock: port time-outs and program pauses both advance it
    std::int32_t selectedVendor = 0;
    std::int32_t selectedProduct = 0;
    std::vector<PortCall> calls;
    // When set, Write delivers the bytes but returns this instead of 0.
    std::optional<std::int32_t> writeResult;
    // On real time instead of the test's virtual clock: reads wait for real.
    bool realTime = false;
};

// Without a test to attach one, the test Taphel makes its own device on real
// time when this variable names a mode ("firmware" or "loader"): so a whole
// program (Korvel.exe under Wine) can run against the device model.
inline constexpr const char kStandaloneDeviceVariable[] = "KORVEL_SIM_DEVICE";

// Exported by the test Taphel: every port it made talks to `simulation` from now on (null: no device).
using PFN_SimTaphel_Attach = void (*)(Simulation* simulation);
inline constexpr const char kAttachExport[] = "SimTaphel_Attach";

}  // namespace sim
