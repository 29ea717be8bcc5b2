#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <chrono>
#include <thread>

#include "station/host.h"

#include "platform/claim.h"
#include "platform/module.h"

namespace station::host {

const bool kSecondCtrlCStopsWorkers = false;

bool ProcessAlive(unsigned long pid)
{
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

unsigned long OwnPid() { return ::GetCurrentProcessId(); }

std::string MakePrivateFolder(const std::string& parent, const std::string& prefix)
{
    // The temporary folder is the user's own; the name's rest from the fine
    // clock, the process and a count, and an existing name is never taken over.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        LARGE_INTEGER clock{};
        ::QueryPerformanceCounter(&clock);
        const auto mixed = static_cast<unsigned>(clock.QuadPart ^ (clock.QuadPart >> 29)) * 2654435761u ^
                           static_cast<unsigned>(::GetCurrentProcessId());
        char rest[32];
        std::snprintf(rest, sizeof rest, "%08x%04x", mixed, ++counter & 0xFFFF);
        const std::string name = parent + "\\" + prefix + rest;
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
        if (::CreateDirectoryW(wide.c_str(), nullptr)) return name;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

bool OwnedByMe(const std::string&) { return true; }

bool MakePrivate(const std::string&) { return true; }

std::string BoardNotesFolder(std::string& why)
{
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        why = "no temporary folder";
        return {};
    }
    // A bus's boards are that bus's: the WinUSB fake (a test's) keeps its own.
    // A bus's boards are that bus's: the WinUSB fake (a test's) keeps its own.
    const std::string scope = plat::BusScope();
    const std::wstring name = L"korvel-boards" + (scope == "bus" ? std::wstring() : L"-" + plat::FromUtf8(scope));
    const std::wstring folder = std::wstring(temp) + name;
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        why = "its folder in the temporary folder could not be made";
        return {};
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        why = "its folder in the temporary folder is not a plain folder";
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, text.data(), size, nullptr, nullptr);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string HostName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &length)) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), text.data(), n, nullptr, nullptr);
    return text;
}

void KeepChildStatuses() {}

SignalsKeptFromThreads::SignalsKeptFromThreads() = default;
SignalsKeptFromThreads::~SignalsKeptFromThreads() = default;

Wake::Wake() = default;
Wake::~Wake() = default;
void Wake::Signal() {}
void Wake::Drain() {}

// Anonymous pipes cannot be waited on: a short sleep, then every worker's
// output is looked at (its reads do not block).
void AwaitReadable(const std::vector<std::intptr_t>&, int timeoutMs, std::set<std::intptr_t>& ready, bool& all)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
    ready.clear();
    all = true;
}

}  // namespace station::host
