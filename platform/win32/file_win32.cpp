/*
 * Opens disk files through one shared helper, which sorts failures into FileError, and hands each
 * handle to an object that closes it when destroyed. The exclusive kind reads its whole file in
 * one call, while the shared kind is read in pieces from the handle's own file position. Both
 * check the size against the limit before reading and count the bytes again as they arrive, since
 * a file's size can change after it was asked for.
 */
#include "platform/file.h"

#include <io.h>
#include <windows.h>

namespace plat {

namespace {

// Only a file on disk is kept: a pipe, a console or a device is refused.
HANDLE OpenRegular(const PathString& path, DWORD share, FileError* why)
{
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved first, because the attribute query below can overwrite the last error.
        const DWORD error = ::GetLastError();
        // A directory cannot be opened this way at all.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *why = FileError::NotRegular;
        } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            *why = FileError::Missing;
        } else if (error == ERROR_ACCESS_DENIED) {
            *why = FileError::NoAccess;
        } else if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            *why = FileError::Held;
        } else {
            *why = FileError::Unopenable;
        }
        return INVALID_HANDLE_VALUE;
    }
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        *why = FileError::NotRegular;
        return INVALID_HANDLE_VALUE;
    }
    *why = FileError::None;
    return file;
}

// Starts by moving to the beginning, so a repeated call reads the whole file again. A failure
// midway leaves the chunks read so far in `bytes`.
FileError ReadFrom(HANDLE file, std::vector<std::uint8_t>& bytes, std::uint64_t limit)
{
    LARGE_INTEGER size{};
    LARGE_INTEGER start{};
    if (!::GetFileSizeEx(file, &size) || !::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        return FileError::ReadFailed;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) return FileError::TooLarge;
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    std::uint8_t chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) return FileError::ReadFailed;
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) return FileError::None;
        // With a limit of 100000, a first chunk of 65536 fits; a second of 34465 would make 100001
        // and is refused before it is appended.
        if (bytes.size() + n > limit) return FileError::TooLarge;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

}  // namespace

std::unique_ptr<ExclusiveFile> ExclusiveFile::Open(const PathString& path, FileError* why)
{
    // No sharing: while the package is held, nobody else opens the file.
    FileError error = FileError::None;
    // A share mode of 0 also makes the open fail if someone already has the file open for reading
    // or writing, which comes back as Held.
    const HANDLE file = OpenRegular(path, 0, &error);
    if (why) *why = error;
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(reinterpret_cast<std::intptr_t>(file)));
}

ExclusiveFile::~ExclusiveFile() { ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); }

FileError ExclusiveFile::ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit)
{
    return ReadFrom(reinterpret_cast<HANDLE>(m_handle), bytes, limit);
}

std::unique_ptr<InputFile> InputFile::Open(const PathString& path, FileError* why, std::uint64_t limit)
{
    // Other readers may share the file, but an opener that wants to write is kept out while this
    // handle lives.
    const HANDLE file = OpenRegular(path, FILE_SHARE_READ, why);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) > limit) {
        ::CloseHandle(file);
        *why = FileError::TooLarge;
        return nullptr;
    }
    return std::unique_ptr<InputFile>(
        new InputFile(reinterpret_cast<std::intptr_t>(file), static_cast<std::uint64_t>(size.QuadPart), limit));
}

InputFile::~InputFile() { ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); }

FileError InputFile::Rewind()
{
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(m_handle), start, nullptr, FILE_BEGIN)) {
        return FileError::ReadFailed;
    }
    // The count covers one pass: under a 64 MiB limit, two passes over a 40 MiB file would
    // otherwise add up to 80 and fail.
    m_read = 0;
    return FileError::None;
}

FileError InputFile::Read(void* buffer, std::size_t size, std::size_t* got)
{
    *got = 0;
    DWORD n = 0;
    // ReadFile takes a 32-bit count, in which a 4 GiB request would become 0 and look like the end
    // of the file. Larger requests are cut to 1 GiB, and the caller learns the real amount from
    // `got`.
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer, want, &n, nullptr)) return FileError::ReadFailed;
    m_read += n;
    if (m_read > m_limit) return FileError::TooLarge;
    *got = n;
    return FileError::None;
}

// Paths are wide already.
std::wstring WidenPath(const PathString& path) { return path; }
PathString NarrowPath(const wchar_t* text) { return text ? PathString(text) : PathString(); }

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

int TerminalColumns(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    // Output redirected to a file has a valid handle but no screen buffer, so the query fails and
    // the width is 0.
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
    // Both edges are inclusive: columns 0 to 119 make 120. This is the visible window, not the
    // buffer, which may be wider.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace plat
