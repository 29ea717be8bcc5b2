/*
 * Blocks for at least the time given; the scheduler may add more.
 */
#include "platform/pause.h"

#include <chrono>
#include <thread>

namespace plat {

void SleepMilliseconds(std::uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace plat
