/*
 * Runs a child process with its standard output on a pipe, and lets the caller poll it, read from
 * it, stop it and collect its exit code, in one half for Windows and one for POSIX. A successful
 * Start stores the process handle and the pipe's read end, which the other methods work on.
 * ReadOutput and Ended return without waiting, so one loop can watch several children; Wait
 * blocks. The call that first sees the end keeps the exit code and sets m_ended, after which the
 * handle or pid is not used again.
 */
#include "cli/process.h"

#include <cerrno>

#include "platform/module.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace cli {

// The parts are joined without a separator, so ProgramDirectory has to end in one. Start adds
// ".exe" on Windows.
std::string OwnProgram() { return plat::ToUtf8(plat::ProgramDirectory() + PLAT_TEXT("korvel-cli")); }

#if defined(_WIN32)

namespace {

std::wstring Quoted(const std::wstring& arg)
{
    // The rules CommandLineToArgvW reads back: backslashes double only before a quote.
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // The argument a\"b has one backslash before its quote, so three are written and then the
        // quote; in a\b the one backslash stays one.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // Trailing backslashes land before the closing quote, so they are doubled; a single one would
    // escape that quote.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

Child::~Child()
{
    if (m_output != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_output));
}

bool Child::Start(const std::string& program, const std::vector<std::string>& args, bool passErrors,
                  const std::string& errorsFile)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errors = nullptr;
    if (!passErrors && !errorsFile.empty()) {
        errors =
            ::CreateFileW(plat::FromUtf8(errorsFile).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (errors == INVALID_HANDLE_VALUE) errors = nullptr;
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = Quoted(plat::FromUtf8(program + ".exe"));
    for (const std::string& arg : args) command += L" " + Quoted(plat::FromUtf8(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = passErrors ? ::GetStdHandle(STD_ERROR_HANDLE) : errors;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to its command line, hence the mutable buffer. Our write end is
    // closed right after, or the pipe would not break when the child ends.
    const BOOL created =
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
                         nullptr, nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    if (errors != nullptr) ::CloseHandle(errors);
    if (!created) {
        ::CloseHandle(readEnd);
        return false;
    }
    ::CloseHandle(process.hThread);
    m_handle = reinterpret_cast<std::intptr_t>(process.hProcess);
    m_output = reinterpret_cast<std::intptr_t>(readEnd);
    return true;
}

std::string Child::ReadOutput()
{
    std::string text;
    const HANDLE pipe = reinterpret_cast<HANDLE>(m_output);
    if (m_output == -1) return text;
    DWORD available = 0;
    // The peek tells how much is waiting and the read asks for no more, so ReadFile does not block
    // on a quiet child.
    while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) break;
        text.append(buffer, n);
    }
    return text;
}

// Windows has no signal to ask with; a worker there finishes its board.
void Child::AskToStop() {}

void Child::Kill()
{
    // 137 is 128 + 9, the code the POSIX half gives for a child ended by SIGKILL, so callers see
    // the same value on both.
    if (!m_ended) ::TerminateProcess(reinterpret_cast<HANDLE>(m_handle), 137);
}

bool Child::Ended(int* exitCode)
{
    if (!m_ended) {
        const HANDLE process = reinterpret_cast<HANDLE>(m_handle);
        if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        ::CloseHandle(process);
        m_ended = true;
        m_exitCode = static_cast<int>(code);
    }
    *exitCode = m_exitCode;
    return true;
}

int Child::Wait()
{
    if (!m_ended) ::WaitForSingleObject(reinterpret_cast<HANDLE>(m_handle), INFINITE);
    int code = 0;
    Ended(&code);
    return code;
}

#else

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
    // O_CLOEXEC keeps both ends out of other children started meanwhile. The copy that dup2 makes
    // at descriptor 1 does not carry the flag, so it survives the exec.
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
    // Ignored signals and the blocked mask pass through exec, while handlers do not. main ignores
    // SIGPIPE, for one, and the child would inherit that.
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
        // With WNOHANG the result is 0 while the child runs; neither branch is taken then, and
        // *exitCode stays as it was.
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
        // This call blocks until the child ends. A signal can cut it short with EINTR, and the
        // loop then starts over; on another error the code is lost and -1 stands for it.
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
        // Start made our end non-blocking, so with nothing waiting the read fails with EAGAIN and
        // falls through to the return. The child's end is a separate open file: its own writes
        // still block when the pipe is full.
        const ssize_t n = ::read(static_cast<int>(m_output), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            // A pipe hands over all it holds: less than asked for is all there is now.
            if (static_cast<std::size_t>(n) < sizeof buffer) return text;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero means the last write end has closed. Setting -1 tells whoever waits on Output() to
        // leave it out, and keeps the destructor from closing the descriptor twice.
        if (n == 0) {
            ::close(static_cast<int>(m_output));
            m_output = -1;
        }
        return text;
    }
}

void Child::AskToStop()
{
    // A reaped pid may belong to another process by now, hence the check here and in Kill.
    if (!m_ended) ::kill(static_cast<pid_t>(m_handle), SIGUSR1);
}

void Child::Kill()
{
    if (!m_ended) ::kill(static_cast<pid_t>(m_handle), SIGKILL);
}

#endif

}  // namespace cli
