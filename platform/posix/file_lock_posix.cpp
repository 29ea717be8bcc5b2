#include "platform/file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plat {

std::unique_ptr<FileLock> FileLock::TryLock(const PathString& path, bool* held)
{
    if (held) *held = false;
    // flock, not fcntl: its lock belongs to this open file, so a child that
    // is started later (close-on-exec aside) cannot keep it by accident.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (held) *held = errno == EWOULDBLOCK;
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(static_cast<int>(m_handle)); }

}  // namespace plat
