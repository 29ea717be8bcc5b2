// The threads runtime linked into every Windows binary (winpthreads) calls
// GetTickCount64, which Windows XP's kernel32 lacks: imported, it would keep
// every binary from loading there. Its import slot is defined here instead,
// so nothing imports it: the system's function where there is one, resolved
// at run time, and otherwise GetTickCount widened across its 49.7-day wrap.
#include <windows.h>

namespace {

ULONGLONG WINAPI TickCount64()
{
    using Function = ULONGLONG(WINAPI*)();
    // Through a plain address: the two function types differ, as they do for every GetProcAddress.
    static const Function system = reinterpret_cast<Function>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
    if (system != nullptr) return system();
    // Windows XP: the 32-bit count and how often it wrapped, kept under one lock.
    static LONG lock = 0;
    static DWORD last = 0;
    static ULONGLONG wraps = 0;
    while (::InterlockedExchange(&lock, 1) != 0) ::Sleep(0);
    const DWORD now = ::GetTickCount();
    if (now < last) ++wraps;
    last = now;
    const ULONGLONG value = (wraps << 32) | now;
    ::InterlockedExchange(&lock, 0);
    return value;
}

}  // namespace

// The import slot's own name: decorated for stdcall on 32-bit x86.
using TickFunction = ULONGLONG(WINAPI*)();
#if defined(_M_IX86) || defined(__i386__)
extern "C" {
TickFunction korvel_tick_count_slot __asm__("__imp__GetTickCount64@0") = &TickCount64;
}
#else
extern "C" {
TickFunction korvel_tick_count_slot __asm__("__imp_GetTickCount64") = &TickCount64;
}
#endif
