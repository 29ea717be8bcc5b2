#include "../file.h"

#include <windows.h>

namespace plat {

std::unique_ptr<ExclusiveFile> ExclusiveFile::Open(const PathString& path)
{
    // No sharing: while the package is held, nobody else opens the file.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(reinterpret_cast<std::intptr_t>(file)));
}

ExclusiveFile::~ExclusiveFile() { ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); }

bool ExclusiveFile::ReadAll(std::vector<std::uint8_t>& bytes)
{
    const HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER size{};
    LARGE_INTEGER start{};
    if (!::GetFileSizeEx(file, &size) || !::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    std::uint8_t chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) return false;
        if (n == 0) return true;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Paths are wide already.
std::wstring WidenPath(const PathString& path) { return path; }
PathString NarrowPath(const wchar_t* text) { return text ? PathString(text) : PathString(); }

}  // namespace plat
