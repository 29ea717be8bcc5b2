// What the station's hands need of the system: processes, its wake-up, the
// wait for its workers' lines, signals. One file for each platform.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// printf-style checks of the station's own lines, in the dialect of the C
// runtime that prints them (mingw's is GNU's only where it says so).
#if defined(__MINGW32__)
#define STATION_PRINTF_LIKE(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define STATION_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif

namespace station::host {

bool ProcessAlive(unsigned long pid);
unsigned long OwnPid();
// A folder of this user's own in `parent`, named `prefix` and an
// unpredictable rest (POSIX: mkdtemp, mode 0700; Windows: the user's own
// temporary folder, a random name made with CREATE_NEW semantics); "" when
// none could be made.
std::string MakePrivateFolder(const std::string& parent, const std::string& prefix);
// Whether this user owns the folder (Windows: the temporary folder is the user's own).
bool OwnedByMe(const std::string& path);
// Only this user may read and write the file (POSIX: 0600).
bool MakePrivate(const std::string& path);
// The folder of this user's own where a station keeps the boards it left in
// place for the next station on this bus (POSIX: /tmp/korvel-boards-UID,
// mode 0700 and this user's, or the emulated bus's own; Windows: in the
// user's temporary folder); "" and `why` when there is none to trust.
std::string BoardNotesFolder(std::string& why);
// This computer's name, for the records ("" when the system gives none).
std::string HostName();

// A second Ctrl-C reaches the workers (POSIX: they are asked to stop between
// blocks); on Windows they run in process groups of their own, which no
// Ctrl-C reaches.
extern const bool kSecondCtrlCStopsWorkers;

// Workers are waited for: a SIGCHLD ignored by whoever started us would lose
// their exit codes.
void KeepChildStatuses();

// While it lives, threads started get every signal blocked: signals are the
// station's main thread's, so that its wait ends at a Ctrl-C.
class SignalsKeptFromThreads {
public:
    SignalsKeptFromThreads();
    ~SignalsKeptFromThreads();
    SignalsKeptFromThreads(const SignalsKeptFromThreads&) = delete;
    SignalsKeptFromThreads& operator=(const SignalsKeptFromThreads&) = delete;

private:
    std::vector<unsigned char> m_old;
};

// Wakes the station's wait from another thread (POSIX: a pipe; on Windows the
// wait is a short sleep and needs none).
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void Signal();
    void Drain();
    // What the wait waits on; -1 when there is nothing to wait on.
    std::intptr_t Handle() const { return m_read; }

private:
    std::intptr_t m_read = -1;
    std::intptr_t m_write = -1;
};

// Waits at most `timeoutMs` until one of `handles` has something to read.
// `ready`: those that have; `all`: the wait cannot tell, so look at each.
void AwaitReadable(const std::vector<std::intptr_t>& handles, int timeoutMs, std::set<std::intptr_t>& ready, bool& all);

}  // namespace station::host
