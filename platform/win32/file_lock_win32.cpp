#include "platform/file_lock.h"

#include <windows.h>

namespace plat {

std::unique_ptr<FileLock> FileLock::TryLock(const PathString& path, bool* held)
{
    if (held) *held = false;
    // Shared for reading and writing, so that the one who asks next gets as
    // far as the lock, which then says no; a link planted by that name is
    // opened itself, never followed (as O_NOFOLLOW does on POSIX).
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    OVERLAPPED at{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        if (held) *held = ::GetLastError() == ERROR_LOCK_VIOLATION;
        ::CloseHandle(file);
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(file)));
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); }

}  // namespace plat
