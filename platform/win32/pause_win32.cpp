/*
 * Suspends the calling thread through the Win32 Sleep function.
 */
#include "platform/pause.h"

#include <windows.h>

namespace plat {

void SleepMilliseconds(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace plat
