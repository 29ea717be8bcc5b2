// A claim on a name, seen by every process of this computer whoever runs
// it, held until the object goes or its process ends however it ends: how a
// station serves a port and a worker holds its board. On Linux it is an
// abstract socket address, so no file in a shared folder (a planted symlink,
// another user's file of that name) can fake it or stand in its way; on
// Windows it is a named pipe's first instance, which no file stands for
// either. It is scoped by the bus: the computer's own, or another one that
// KORVEL_BUS_SCOPE names (a test's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// The bus claims are scoped by: "bus" for the computer's own, a hash of
// KORVEL_BUS_SCOPE for another.
std::string BusScope();

class Claim {
public:
    enum class Result {
        Taken,
        Held,    // another process holds it
        Failed,  // it could not be asked for (`why` says why): neither taken nor held
    };
    // `name`: letters, digits, '-', '.', '_' only.
    static std::unique_ptr<Claim> Take(const std::string& name, Result* result, std::string* why = nullptr);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    explicit Claim(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle;
};

}  // namespace plat
