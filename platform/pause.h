// The one blocking pause every procedure goes through. Tests install a
// virtual clock here so that no test sleeps through a 2000 ms pause.
#pragma once

#include <cstdint>
#include <functional>

namespace plat {

using PauseFunction = std::function<void(std::uint32_t milliseconds)>;

void Pause(std::uint32_t milliseconds);

// Installs `pause` (an empty function restores the real sleep); returns the previous one.
PauseFunction SetPauseFunction(PauseFunction pause);

// The real thing: blocks the calling thread.
void SleepMilliseconds(std::uint32_t milliseconds);

// A monotonic clock in milliseconds, the same one the pause advances: tests
// that install a virtual pause install its clock too.
using ClockFunction = std::function<std::uint64_t()>;
std::uint64_t NowMilliseconds();
// Installs `clock` (an empty function restores the real monotonic clock); returns the previous one.
ClockFunction SetClockFunction(ClockFunction clock);

}  // namespace plat
