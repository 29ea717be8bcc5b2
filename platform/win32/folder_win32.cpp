/*
 * Answers folder questions through the wide Win32 calls. The two path getters ask for the size
 * first, then fill a buffer of that size, and check the second answer in case the current
 * directory changed in between.
 */
#include "platform/folder.h"

#include <windows.h>

namespace plat {

PathString CurrentDirectory()
{
    // Without a buffer the call returns the size including the terminator, with one the length
    // without it: for "C:\a", 5 and then 4. So `length >= size` below means it did not fit.
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    PathString folder(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, folder.data());
    if (length == 0 || length >= size) return {};
    folder.resize(length);
    // A drive's root keeps its separator ("C:\"); no other folder does.
    if (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    return folder;
}

bool ChangeDirectory(const PathString& path) { return !path.empty() && ::SetCurrentDirectoryW(path.c_str()); }

bool IsDirectory(const PathString& path)
{
    if (path.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

PathString AbsolutePath(const PathString& path)
{
    if (path.empty()) return path;
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    PathString full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    return full;
}

}  // namespace plat
