// An advisory lock on a file of its own, held until the object goes or the
// process ends, however it ends (the system lets go of it then): how a
// station's worker holds its port against a second job, a later station's too.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/module.h"

namespace plat {

class FileLock {
public:
    // The lock on `path` (made if missing); null when another holds it
    // (`held` then says so) or the file cannot be made.
    static std::unique_ptr<FileLock> TryLock(const PathString& path, bool* held = nullptr);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle;
};

}  // namespace plat
