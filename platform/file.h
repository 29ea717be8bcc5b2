// Reading input files that may be anything a user names: a FIFO, a
// directory, a device node, a huge or endless file. They are opened without
// blocking, must be regular files, and are read only up to a limit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/module.h"

namespace plat {

// The largest package or hex file read: far above any real one (the flash is
// 128 KiB; a hex file is about 2.8 times its data), far below what would hurt.
inline constexpr std::uint64_t kInputFileLimit = 64ull << 20;

enum class FileError {
    None,
    Unopenable,  // absent, not accessible, or held by another opener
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

// Reads a whole regular file, shared with other readers, at most `limit` bytes.
FileError ReadRegularFile(const PathString& path, std::vector<std::uint8_t>& bytes,
                          std::uint64_t limit = kInputFileLimit);

// Paths as wide text (for BSTR file names) and back.
std::wstring WidenPath(const PathString& path);
PathString NarrowPath(const wchar_t* text);

}  // namespace plat
