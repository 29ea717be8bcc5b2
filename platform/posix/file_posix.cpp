#include "platform/file.h"
#include "platform/utf8.h"

#include <errno.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// Non-blocking, so that a FIFO with no writer cannot hold the open; then only
// a regular file is kept, and reads block as usual.
int OpenRegular(const PathString& path, FileError* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        *why = error == ENXIO                        ? FileError::NotRegular
               : error == ENOENT || error == ENOTDIR ? FileError::Missing
               : error == EACCES || error == EPERM   ? FileError::NoAccess
                                                     : FileError::Unopenable;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *why = FileError::NotRegular;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        *why = FileError::Unopenable;
        return -1;
    }
    *why = FileError::None;
    return fd;
}

// From the start, at most `limit` bytes: the size is checked first, and the
// reading stops past the limit too, for a file that grows while it is read.
FileError ReadFrom(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t limit)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return FileError::ReadFailed;
    if (static_cast<std::uint64_t>(info.st_size) > limit) return FileError::TooLarge;
    // Straight into the caller's buffer, sized by the file; a file that grows
    // meanwhile goes on in chunks, still bounded by the limit.
    const auto size = static_cast<std::size_t>(info.st_size);
    bytes.resize(size);
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() >= limit) {
                std::uint8_t probe;
                ssize_t n;
                while ((n = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {}
                if (n < 0) return FileError::ReadFailed;
                return n == 0 ? FileError::None : FileError::TooLarge;
            }
            bytes.resize(std::min<std::uint64_t>(limit, bytes.size() + 65536));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileError::ReadFailed;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return FileError::None;
}

}  // namespace

std::unique_ptr<ExclusiveFile> ExclusiveFile::Open(const PathString& path, FileError* why)
{
    FileError error = FileError::None;
    const int fd = OpenRegular(path, &error);
    if (why) *why = error;
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        if (why) *why = FileError::Held;
        return nullptr;
    }
    return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(fd));
}

ExclusiveFile::~ExclusiveFile() { ::close(static_cast<int>(m_handle)); }

FileError ExclusiveFile::ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit)
{
    return ReadFrom(static_cast<int>(m_handle), bytes, limit);
}

std::unique_ptr<InputFile> InputFile::Open(const PathString& path, FileError* why, std::uint64_t limit)
{
    const int fd = OpenRegular(path, why);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        *why = FileError::TooLarge;
        return nullptr;
    }
    return std::unique_ptr<InputFile>(new InputFile(fd, static_cast<std::uint64_t>(info.st_size), limit));
}

InputFile::~InputFile() { ::close(static_cast<int>(m_handle)); }

FileError InputFile::Rewind()
{
    if (::lseek(static_cast<int>(m_handle), 0, SEEK_SET) != 0) return FileError::ReadFailed;
    m_read = 0;
    return FileError::None;
}

FileError InputFile::Read(void* buffer, std::size_t size, std::size_t* got)
{
    *got = 0;
    ssize_t n;
    while ((n = ::read(static_cast<int>(m_handle), buffer, size)) < 0 && errno == EINTR) {}
    if (n < 0) return FileError::ReadFailed;
    m_read += static_cast<std::uint64_t>(n);
    if (m_read > m_limit) return FileError::TooLarge;
    *got = static_cast<std::size_t>(n);
    return FileError::None;
}

// UTF-8 both ways; a byte that is not UTF-8 maps to U+FFFD.
std::wstring WidenPath(const PathString& path)
{
    std::wstring wide;
    for (std::size_t i = 0; i < path.size();) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(path, i, c);
        if (length == 0) {
            // A byte that is not UTF-8 travels as U+DC80..U+DCFF and comes back
            // as itself, so that any name the system allows can be opened.
            wide += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(path[i]));
            ++i;
            continue;
        }
        wide += static_cast<wchar_t>(c);
        i += length;
    }
    return wide;
}

PathString NarrowPath(const wchar_t* text)
{
    PathString narrow;
    for (; text && *text; ++text) {
        const auto c = static_cast<char32_t>(*text);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            narrow += static_cast<char>(c - 0xDC00);  // a byte that was not UTF-8
        } else if (c < 0x80) {
            narrow += static_cast<char>(c);
        } else if (c < 0x800) {
            narrow += static_cast<char>(0xC0 | (c >> 6));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            narrow += static_cast<char>(0xE0 | (c >> 12));
            narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            narrow += static_cast<char>(0xF0 | (c >> 18));
            narrow += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return narrow;
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int TerminalColumns(std::FILE* stream)
{
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace plat
