#include "platform/claim.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {

// A computer's bus is one, and its ports are claimed computer-wide, whoever
// asks. KORVEL_BUS_SCOPE names another bus (a test's own, say) whose ports
// are its own alone.
std::string BusScope()
{
    const char* scope = std::getenv("KORVEL_BUS_SCOPE");
    if (scope == nullptr || *scope == '\0') return "bus";
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (const unsigned char c : std::string(scope)) hash = (hash ^ c) * 1099511628211ULL;
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::unique_ptr<Claim> Claim::Take(const std::string& name, Result* result, std::string* why)
{
    *result = Result::Failed;
    const std::string address = "korvel/" + BusScope() + "/" + name;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // Abstract: the name begins with a zero byte, lives in the kernel alone and
    // goes with the last descriptor of its socket.
    if (address.size() + 1 > sizeof at.sun_path) {
        if (why) *why = "the name is too long";
        return nullptr;
    }
    std::memcpy(at.sun_path + 1, address.data(), address.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = std::strerror(errno);
        return nullptr;
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) {
            *result = Result::Held;
        } else if (why) {
            *why = std::strerror(error);
        }
        return nullptr;
    }
    *result = Result::Taken;
    return std::unique_ptr<Claim>(new Claim(fd));
}

Claim::~Claim() { ::close(static_cast<int>(m_handle)); }

}  // namespace plat
