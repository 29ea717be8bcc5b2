#include "platform/pause.h"

#include <utility>

namespace plat {

namespace {
PauseFunction& Installed()
{
    static PauseFunction pause;
    return pause;
}
}  // namespace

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
