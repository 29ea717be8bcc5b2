#include "platform/claim.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/module.h"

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

// The first instance of a named pipe: the pipes' namespace is the computer's,
// seen by every user's processes and by no file; the system lets go of it
// with the last handle, however its process ends. (No client ever connects;
// XP knows no flag to turn remote ones away, and needs none here.)
std::unique_ptr<Claim> Claim::Take(const std::string& name, Result* result, std::string* why)
{
    *result = Result::Failed;
    const std::wstring pipe = FromUtf8("\\\\.\\pipe\\korvel-" + BusScope() + "-" + name);
    HANDLE handle = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
            *result = Result::Held;
        } else if (why) {
            *why = "the system refused its named pipe (error " + std::to_string(error) + ")";
        }
        return nullptr;
    }
    *result = Result::Taken;
    return std::unique_ptr<Claim>(new Claim(reinterpret_cast<std::intptr_t>(handle)));
}

Claim::~Claim() { ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); }

}  // namespace plat
