/*
 * Sends pauses and clock reads through replaceable functions, with the real sleep and the steady
 * clock as fallbacks. The two slots are swapped separately and without a lock, so no swap may
 * overlap a call from another thread.
 */
#include "platform/pause.h"

#include <chrono>
#include <utility>

namespace plat {

namespace {
PauseFunction& Installed()
{
    // Built on first use, so static initializers elsewhere can already call in.
    static PauseFunction pause;
    return pause;
}
ClockFunction& InstalledClock()
{
    static ClockFunction clock;
    return clock;
}
}  // namespace

std::uint64_t NowMilliseconds()
{
    if (auto& clock = InstalledClock()) return clock();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

ClockFunction SetClockFunction(ClockFunction clock) { return std::exchange(InstalledClock(), std::move(clock)); }

void Pause(std::uint32_t milliseconds)
{
    if (auto& pause = Installed()) {
        pause(milliseconds);
    } else {
        SleepMilliseconds(milliseconds);
    }
}

PauseFunction SetPauseFunction(PauseFunction pause) { return std::exchange(Installed(), std::move(pause)); }

}  // namespace plat
