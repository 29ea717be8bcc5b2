#include "station/child.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace station {

Child::~Child()
{
    if (m_output >= 0) ::close(static_cast<int>(m_output));
}

bool Child::Start(const std::string& program, const std::vector<std::string>& args, bool passErrors,
                  const std::string& errorsFile)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    if (!passErrors) {
        const char* errors = errorsFile.empty() ? "/dev/null" : errorsFile.c_str();
        posix_spawn_file_actions_addopen(&actions, 2, errors, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    }
    // Nothing of ours but the pipe: not the record file, not a USB device.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Default dispositions and no blocked signals, whatever we were started with.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGUSR1}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (started != 0) {
        ::close(pipe[0]);
        return false;
    }
    ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
    m_handle = pid;
    m_output = pipe[0];
    return true;
}

namespace {

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

bool Child::Ended(int* exitCode)
{
    if (!m_ended) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(m_handle), &status, WNOHANG);
        if (done == static_cast<pid_t>(m_handle)) {
            m_ended = true;
            m_exitCode = ExitCodeOf(status);
        } else if (done < 0 && errno == ECHILD) {
            // Reaped by the system (SIGCHLD ignored): it has ended, its code is lost.
            m_ended = true;
            m_exitCode = -1;
        }
    }
    if (m_ended) *exitCode = m_exitCode;
    return m_ended;
}

int Child::Wait()
{
    int code = 0;
    while (!Ended(&code)) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(m_handle), &status, 0);
        if (done == static_cast<pid_t>(m_handle)) {
            m_ended = true;
            m_exitCode = ExitCodeOf(status);
        } else if (done < 0 && errno != EINTR) {
            m_ended = true;
            m_exitCode = -1;
        }
    }
    return m_exitCode;
}

std::string Child::ReadOutput()
{
    std::string text;
    if (m_output < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(m_output), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            // A pipe hands over all it holds: less than asked for is all there is now.
            if (static_cast<std::size_t>(n) < sizeof buffer) return text;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ::close(static_cast<int>(m_output));
            m_output = -1;
        }
        return text;
    }
}

void Child::AskToStop()
{
    if (!m_ended) ::kill(static_cast<pid_t>(m_handle), SIGUSR1);
}

void Child::Kill()
{
    if (!m_ended) ::kill(static_cast<pid_t>(m_handle), SIGKILL);
}

}  // namespace station
