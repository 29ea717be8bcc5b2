#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station/host.h"

#include "platform/claim.h"

namespace station::host {

const bool kSecondCtrlCStopsWorkers = true;

bool ProcessAlive(unsigned long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

unsigned long OwnPid() { return static_cast<unsigned long>(::getpid()); }

std::string MakePrivateFolder(const std::string& parent, const std::string& prefix)
{
    std::string name = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name;
}

bool OwnedByMe(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

bool MakePrivate(const std::string& path) { return ::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0; }

std::string BoardNotesFolder(std::string& why)
{
    // A bus's boards are that bus's: another one (KORVEL_BUS_SCOPE, a test's)
    // keeps its own, in the temporary folder of whoever made it.
    const std::string scope = plat::BusScope();
    const char* temp = std::getenv("TMPDIR");
    const std::string base = scope == "bus" || temp == nullptr || *temp != '/' ? "/tmp" : temp;
    const std::string folder =
        base + "/korvel-boards-" + std::to_string(::getuid()) + (scope == "bus" ? std::string() : "-" + scope);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = folder + ": " + std::strerror(errno);
        return {};
    }
    // Another user's folder (or link) of that name is nobody's word on our boards.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        why = folder + " is not this user's own private folder";
        return {};
    }
    return folder;
}

std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

void KeepChildStatuses() { std::signal(SIGCHLD, SIG_DFL); }

SignalsKeptFromThreads::SignalsKeptFromThreads() : m_old(sizeof(sigset_t))
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(m_old.data()));
}

SignalsKeptFromThreads::~SignalsKeptFromThreads()
{
    ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(m_old.data()), nullptr);
}

Wake::Wake()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_read = ends[0];
    m_write = ends[1];
}

Wake::~Wake()
{
    if (m_read >= 0) ::close(static_cast<int>(m_read));
    if (m_write >= 0) ::close(static_cast<int>(m_write));
}

void Wake::Signal()
{
    if (m_write < 0) return;
    const char one = 1;
    [[maybe_unused]] const auto written =
        ::write(static_cast<int>(m_write), &one, 1);  // full: a wake-up is already due
}

void Wake::Drain()
{
    char drained[64];
    while (m_read >= 0 && ::read(static_cast<int>(m_read), drained, sizeof drained) > 0) {}
}

void AwaitReadable(const std::vector<std::intptr_t>& handles, int timeoutMs, std::set<std::intptr_t>& ready, bool& all)
{
    std::vector<pollfd> waits;
    for (const std::intptr_t handle : handles) waits.push_back({static_cast<int>(handle), POLLIN, 0});
    const int woken = ::poll(waits.data(), waits.size(), timeoutMs);
    ready.clear();
    all = woken < 0;
    for (const pollfd& wait : waits) {
        if (wait.revents != 0) ready.insert(wait.fd);
    }
}

}  // namespace station::host
