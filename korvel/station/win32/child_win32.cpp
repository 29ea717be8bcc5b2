#include "station/child.h"

#include <cerrno>
#include <windows.h>

#include <algorithm>

#include "platform/module.h"

namespace station {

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
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        if (errors != nullptr) ::CloseHandle(errors);
        return false;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = Quoted(plat::FromUtf8(program + ".exe"));
    for (const std::string& arg : args) command += L" " + Quoted(plat::FromUtf8(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = passErrors ? ::GetStdHandle(STD_ERROR_HANDLE) : errors;
    PROCESS_INFORMATION process{};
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

}  // namespace station
