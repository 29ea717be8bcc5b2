#include "cli/process.h"

#include "platform/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace cli {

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
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

bool Child::Start(const std::string& program, const std::vector<std::string>& args)
{
    std::wstring command = Quoted(plat::FromUtf8(program + ".exe"));
    for (const std::string& arg : args) command += L" " + Quoted(plat::FromUtf8(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    ::CloseHandle(process.hThread);
    m_handle = reinterpret_cast<std::intptr_t>(process.hProcess);
    return true;
}

bool Child::Ended(int* exitCode)
{
    const HANDLE process = reinterpret_cast<HANDLE>(m_handle);
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    *exitCode = static_cast<int>(code);
    return true;
}

int Child::Wait()
{
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(m_handle), INFINITE);
    int code = 0;
    Ended(&code);
    return code;
}

#else

bool Child::Start(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    m_handle = pid;
    return true;
}

namespace {

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

bool Child::Ended(int* exitCode)
{
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(m_handle), &status, WNOHANG);
    if (done != static_cast<pid_t>(m_handle)) return false;
    *exitCode = ExitCodeOf(status);
    return true;
}

int Child::Wait()
{
    int status = 0;
    while (::waitpid(static_cast<pid_t>(m_handle), &status, 0) < 0) {}
    return ExitCodeOf(status);
}

#endif

}  // namespace cli
