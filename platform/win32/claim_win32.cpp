#include "platform/claim.h"

#include <windows.h>

#include "platform/module.h"
#include "platform/utf8.h"

namespace plat {

// A lock on a file of the user's temporary folder, which Windows gives each
// user a folder of their own for; a lock the system lets go of with its process.
std::unique_ptr<Claim> Claim::Take(const std::string& name, Result* result, std::string* why)
{
    *result = Result::Failed;
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        if (why) *why = "no temporary folder";
        return nullptr;
    }
    const std::wstring path = std::wstring(temp) + FromUtf8("korvel-" + name + ".lock");
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (why) *why = "its lock file could not be opened (error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    OVERLAPPED at{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION) {
            *result = Result::Held;
        } else if (why) {
            *why = "its lock file could not be locked (error " + std::to_string(error) + ")";
        }
        return nullptr;
    }
    *result = Result::Taken;
    return std::unique_ptr<Claim>(new Claim(reinterpret_cast<std::intptr_t>(file)));
}

Claim::~Claim() { ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); }

}  // namespace plat
