// Reading a whole file while holding it against other openers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "module.h"

namespace plat {

class ExclusiveFile {
public:
    // Opens an existing file for reading only, granting no sharing: on Windows
    // no other opener gets in; on POSIX an exclusive advisory lock (flock) is
    // taken, so a cooperating opener is kept out. Null when the file is absent,
    // not accessible, or held by another opener.
    static std::unique_ptr<ExclusiveFile> Open(const PathString& path);
    ~ExclusiveFile();
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Reads the file from its start to its end; false on a read error.
    bool ReadAll(std::vector<std::uint8_t>& bytes);

private:
    explicit ExclusiveFile(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle;
};

// Paths as wide text (for BSTR file names) and back.
std::wstring WidenPath(const PathString& path);
PathString NarrowPath(const wchar_t* text);

}  // namespace plat
