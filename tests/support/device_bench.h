// A simulated device behind the test Taphel, for tests that run from the
// device fixture directory (Strell, the test Taphel and the test program side
// by side). Installs the virtual clock as the program's pause for its lifetime.
#pragma once

#include <string>
#include <vector>

#include "loader_device.h"
#include "platform/module.h"
#include "platform/pause.h"
#include "simulation.h"

class DeviceBench {
public:
    explicit DeviceBench(devsim::Options options = {});
    ~DeviceBench();
    DeviceBench(const DeviceBench&) = delete;
    DeviceBench& operator=(const DeviceBench&) = delete;

    // Wire lines, "> 04 00 01 05" host to device, "< ..." device to host.
    std::vector<std::string> Wire() const;
    // Only the requests, without the direction mark.
    std::vector<std::string> Requests() const;
    // Forgets the wire, the port calls and the pauses so far.
    void Forget();

    devsim::LoaderDevice device;
    sim::Simulation simulation;
    std::vector<std::uint32_t> pauses;

private:
    plat::ModuleHandle m_taphel = nullptr;
    sim::PFN_SimTaphel_Attach m_attach = nullptr;
    plat::PauseFunction m_previousPause;
    plat::ClockFunction m_previousClock;
};

// A device that starts in its loader.
devsim::Options InLoader();

// Bytes as "04 00 01 05".
std::string Hex(const std::uint8_t* bytes, std::size_t length);
std::vector<std::uint8_t> Bytes(const std::string& hex);
