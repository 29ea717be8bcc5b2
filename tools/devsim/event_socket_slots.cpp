// Preloaded by korvel-devsim ahead of umockdev's library, into every process
// on the emulated bus. umockdev turns a process's uevent socket into a Unix
// socket named after its descriptor's number ($UMOCKDEV_DIR/eventN): of two
// processes whose sockets have the same number, the later takes the name, and
// the earlier hears no arrival again. Here each process takes a slot of its
// own on the bus (a lock file, let go when it dies) and its uevent sockets get
// numbers of that slot alone. A real bus has no such names; nothing of this
// is in the product.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr int kFirst = 64;   // above what a process holds of its own at start
constexpr int kPerSlot = 2;  // uevent sockets one process may hold at once
constexpr int kSlots = 128;

using SocketFunction = int (*)(int, int, int);

std::mutex g_mutex;
int g_slot = -1;
pid_t g_slotOwner = 0;  // a child that forked inherits the lock, not the slot

int Slot()
{
    if (g_slot >= 0 && g_slotOwner == ::getpid()) return g_slot;
    g_slot = -1;
    const char* dir = std::getenv("UMOCKDEV_DIR");
    if (dir == nullptr) return -1;
    for (int k = 0; k < kSlots; ++k) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/korvel-event-slot-%d", dir, k);
        const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            g_slot = k;  // held, by this open file, for the process's life
            g_slotOwner = ::getpid();
            return k;
        }
        ::close(fd);
    }
    return -1;
}

bool Free(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol)
{
    static const auto next = reinterpret_cast<SocketFunction>(::dlsym(RTLD_NEXT, "socket"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT) return next(domain, type, protocol);
    const std::lock_guard<std::mutex> lock(g_mutex);
    const int slot = Slot();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    int target = -1;
    for (int j = 0; slot >= 0 && j < kPerSlot && target < 0; ++j) {
        const int fd = kFirst + slot * kPerSlot + j;
        if (static_cast<rlim_t>(fd) < limit.rlim_cur && Free(fd)) target = fd;
    }
    if (target < 0) return next(domain, type, protocol);
    // The next descriptor a process gets is its lowest free one: everything
    // below the target is held for a moment, so the socket lands on it. Held
    // by copies of one eventfd: umockdev's open() pairs each file with a
    // socket of its own. Another thread may take the target meanwhile: then again.
    const int seed = ::eventfd(0, EFD_CLOEXEC);
    for (int attempt = 0; seed >= 0 && attempt < 8; ++attempt) {
        std::vector<int> held;
        for (;;) {
            const int fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0);
            if (fd < 0 || fd >= target) {
                if (fd >= 0) ::close(fd);
                break;
            }
            held.push_back(fd);
        }
        const int made = next(domain, type, protocol);
        for (const int fd : held) ::close(fd);
        if (made < 0 || made == target) {
            ::close(seed);
            return made;
        }
        ::close(made);
        if (!Free(target)) break;
    }
    if (seed >= 0) ::close(seed);
    return next(domain, type, protocol);
}
