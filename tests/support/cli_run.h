// Running korvel-cli as a user does, from a shell in a scratch directory,
// on the emulated device or on none.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"

namespace clirun {

using Lines = std::vector<std::string>;

// On the kernel's own USB stack (KORVEL_TEST_BUS=kernel, inside scripts/kernel-usb)
// rather than on umockdev's emulation of it: korvel-devsim puts its boards there.
inline bool OnKernelBus()
{
    const char* bus = std::getenv("KORVEL_TEST_BUS");
    return bus != nullptr && std::string(bus) == "kernel";
}

inline const std::string kCli = "'" KORVEL_CLI "'";
inline const std::string kDevsim = "'" KORVEL_DEVSIM "'" + std::string(OnKernelBus() ? " --kernel" : "");

// The port of korvel-devsim's Kth device (from 1) as the host sees it: 1-K on
// the emulated bus; on the kernel's, port 1 of the Kth controller's bus.
std::string Port(int k);

std::string ReadText(const std::filesystem::path& path);
Lines SplitLines(const std::string& text);

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    Lines lines() const { return SplitLines(out); }
    // What the user sees, on either stream.
    bool Says(const std::string& text) const
    {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

// COMMAND in DIR through the shell, its output in DIR/out.txt and DIR/err.txt.
CliRun Shell(const fixture::TempDir& dir, const std::string& command);
// korvel-cli ARGS on an emulated device (state in DIR/state), or on none at all.
CliRun OnDevice(const fixture::TempDir& dir, const std::string& devsimArgs, const std::string& cliArgs);
CliRun WithoutDevice(const fixture::TempDir& dir, const std::string& cliArgs);
// The emulated device's flash after the run (DIR/state[/DEVICE]/memory.bin).
std::vector<std::uint8_t> Memory(const fixture::TempDir& dir, const std::string& device = "");

}  // namespace clirun
