#include "station/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#endif

namespace station {

namespace {

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_stop{false};
const char* g_firstNotice = nullptr;

void Interrupted()
{
    const int count = ++g_interrupts;
    if (count >= 2) g_stop = true;
#if defined(_WIN32)
    if (count == 1 && g_firstNotice) {
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), g_firstNotice, static_cast<DWORD>(std::strlen(g_firstNotice)),
                    &written, nullptr);
    }
#else
    if (count == 1 && g_firstNotice) {
        // write(2) is safe in a signal handler; its result changes nothing here.
        [[maybe_unused]] const auto ignored = ::write(2, g_firstNotice, std::strlen(g_firstNotice));
    }
#endif
}

#if defined(_WIN32)
// Set once the run has ended: a closing console need not wait for it longer.
HANDLE g_ended = nullptr;
// Windows ends the programs of a closing console five seconds after telling them.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI OnConsoleControl(DWORD event) { return HandleConsoleEvent(event) ? TRUE : FALSE; }
#else
extern "C" void OnInterrupt(int) { Interrupted(); }
extern "C" void OnStopRequest(int) { g_stop = true; }

[[noreturn]] void TakeSignals(sigset_t signals)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            g_stop = true;  // the station's request to stop between blocks
        } else {
            Interrupted();
        }
    }
}
#endif

}  // namespace

#if defined(_WIN32)
bool HandleConsoleEvent(unsigned long event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        Interrupted();
        return true;
    }
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return false;
    // The console goes, and takes this program with it within seconds: as a
    // second Ctrl-C, the write stops between blocks and the run ends as it
    // does then (its records, the summary, the work folder removed) while
    // this handler holds the system back.
    while (g_interrupts.load() < 2) Interrupted();
    g_stop = true;
    if (g_ended != nullptr) ::WaitForSingleObject(g_ended, kCloseGraceMs);
    return false;  // on to the other handlers (the console's code page), then the system's end
}

void Ended()
{
    if (g_ended != nullptr) ::SetEvent(g_ended);
}
#else
void Ended() {}
#endif

void InstallInterruptHandlers(const char* firstNotice, [[maybe_unused]] bool wakeWaits)
{
    g_firstNotice = firstNotice;
#if defined(_WIN32)
    if (g_ended == nullptr) g_ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
#else
    if (wakeWaits) {
        // The station's loop waits for its workers and the bus: a signal wakes it.
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        action.sa_handler = &OnInterrupt;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        action.sa_handler = &OnStopRequest;
        sigaction(SIGUSR1, &action, nullptr);
        return;
    }
    // One thread of its own takes Ctrl-C, SIGTERM and the station's SIGUSR1;
    // every other thread (this one, and the USB library's, started after it)
    // keeps them blocked, so a signal never lands in the middle of a transfer.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    static std::once_flag started;
    std::call_once(started, [signals] { std::thread(TakeSignals, signals).detach(); });
#endif
}

int Interrupts() { return g_interrupts.load(); }

bool StopBetweenBlocks() { return g_stop.load(); }

}  // namespace station
