// Reading input files that may be anything a user names: a FIFO, a
// directory, a device node, a huge or endless file. They are opened without
// blocking, must be regular files, and are read only up to a limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/module.h"

namespace plat {

// The largest package or hex file read: far above any real one (the flash is
// 128 KiB; a hex file is about 2.8 times its data), far below what would hurt.
inline constexpr std::uint64_t kInputFileLimit = 64ull << 20;

enum class FileError {
    None,
    Unopenable,  // cannot be opened for another reason
    Missing,     // no such file (or folder on its way)
    NoAccess,    // no permission to read it
    Held,        // another opener holds it (another run writing it to a device)
    NotRegular,  // a directory, FIFO, device or socket
    TooLarge,    // more than the limit
    ReadFailed,  // opened, but a read failed
};

// A plain reason for the command line ("is not a regular file").
const char* FileErrorText(FileError error);

class ExclusiveFile {
public:
    // Opens an existing regular file for reading only, granting no sharing: on
    // Windows no other opener gets in; on POSIX an exclusive advisory lock
    // (flock) is taken, so a cooperating opener is kept out. Null, with the
    // reason in `why`, when that fails.
    static std::unique_ptr<ExclusiveFile> Open(const PathString& path, FileError* why = nullptr);
    ~ExclusiveFile();
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Reads the file from its start to its end, at most `limit` bytes.
    FileError ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit = kInputFileLimit);

private:
    explicit ExclusiveFile(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle;
};

// A regular file read front to back in pieces, shared with other readers.
class InputFile {
public:
    // Null, with the reason in `why`, when it cannot be opened, is no regular
    // file, or is larger than `limit`.
    static std::unique_ptr<InputFile> Open(const PathString& path, FileError* why,
                                           std::uint64_t limit = kInputFileLimit);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t Size() const { return m_size; }  // when it was opened
    // Up to `size` bytes from where the last read ended: 0 at the end. A file
    // that grows past the limit while it is read is TooLarge.
    FileError Read(void* buffer, std::size_t size, std::size_t* got);
    // Back to the start, for a second pass.
    FileError Rewind();

private:
    InputFile(std::intptr_t handle, std::uint64_t size, std::uint64_t limit)
        : m_handle(handle), m_size(size), m_limit(limit)
    {
    }
    std::intptr_t m_handle;
    std::uint64_t m_size;
    std::uint64_t m_limit;
    std::uint64_t m_read = 0;
};

// Paths as wide text (for BSTR file names) and back.
std::wstring WidenPath(const PathString& path);
PathString NarrowPath(const wchar_t* text);

// Whether the stream is a terminal (where a progress bar may redraw in place).
bool IsTerminal(std::FILE* stream);
// The terminal's width in columns; 0 where the stream is none or will not say.
int TerminalColumns(std::FILE* stream);

}  // namespace plat
