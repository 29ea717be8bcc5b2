// Child processes for the station: one per device, so that one device's
// crash or hang ends nothing but its own work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class Child {
public:
    // Starts `program` with `args`, its output to the null device; false when it cannot.
    bool Start(const std::string& program, const std::vector<std::string>& args);
    // Whether it has ended; its exit code then (128 + signal when killed).
    bool Ended(int* exitCode);
    // Waits for it to end.
    int Wait();

private:
    std::intptr_t m_handle = 0;
};

// This program's own path, to start it again as a worker.
std::string OwnProgram();

}  // namespace cli
