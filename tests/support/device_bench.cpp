/*
 * Ties a test to the simulated transport. The constructor makes the program's pause and clock
 * hooks and the loaded Taphel share one Simulation, so a pause moves the same time the transport
 * sees. Wire and Requests turn the device's record into text, and the destructor puts the earlier
 * hooks back.
 */
#include "device_bench.h"

#include <gtest/gtest.h>

#include <sstream>

DeviceBench::DeviceBench(devsim::Options options) : device(std::move(options))
{
    simulation.device = &device;
    m_previousPause = plat::SetPauseFunction([this](std::uint32_t ms) {
        pauses.push_back(ms);
        // No real time passes: a pause of 1000 ms at time 0 returns at once and leaves the clock
        // at 1000.
        simulation.now += ms;
    });
    m_previousClock = plat::SetClockFunction([this] { return simulation.now; });
    // The test Taphel beside the program, by full path as Strell loads it.
    m_taphel = plat::LoadModule(plat::ProgramDirectory() + PLAT_LIBRARY("Taphel"));
    m_attach = reinterpret_cast<sim::PFN_SimTaphel_Attach>(plat::ResolveExport(m_taphel, sim::kAttachExport));
    if (m_attach == nullptr) {
        ADD_FAILURE() << "the test Taphel is not beside the test program";
        return;
    }
    m_attach(&simulation);
}

DeviceBench::~DeviceBench()
{
    // Detaching comes before unloading because m_attach points into the module. It is null when
    // the constructor did not find the export.
    if (m_attach) m_attach(nullptr);
    plat::UnloadModule(m_taphel);
    plat::SetPauseFunction(std::move(m_previousPause));
    plat::SetClockFunction(std::move(m_previousClock));
}

std::vector<std::string> DeviceBench::Wire() const
{
    std::vector<std::string> lines;
    for (const auto& record : device.wire()) lines.push_back(devsim::WireLine(record));
    return lines;
}

std::vector<std::string> DeviceBench::Requests() const
{
    std::vector<std::string> lines;
    for (const auto& record : device.wire()) {
        if (record.toDevice) lines.push_back(Hex(record.bytes.data(), record.bytes.size()));
    }
    return lines;
}

void DeviceBench::Forget()
{
    // simulation.now keeps its value, so time runs on across a Forget.
    device.ClearWire();
    simulation.calls.clear();
    pauses.clear();
}

std::string Hex(const std::uint8_t* bytes, std::size_t length)
{
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// A word such as "zz" makes std::stoul throw, and one above FF keeps only its low byte: "104"
// gives 04.
std::vector<std::uint8_t> Bytes(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

devsim::Options InLoader()
{
    devsim::Options options;
    options.mode = devsim::Mode::Loader;
    return options;
}
