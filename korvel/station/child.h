// Child processes for the station: one per device, so that one device's
// crash or hang ends nothing but its own work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `program` with `args` in a process group of its own (a Ctrl-C in
    // the terminal does not reach it), its standard output a pipe to us, its
    // errors to ours with `passErrors`, else to the file `errorsFile` (the null
    // device when empty), and no other descriptor of ours; false when it cannot.
    bool Start(const std::string& program, const std::vector<std::string>& args, bool passErrors = false,
               const std::string& errorsFile = {});
    // Whether it has ended; its exit code then (128 + signal when killed, -1 when
    // its status was lost because SIGCHLD was ignored where we were started).
    bool Ended(int* exitCode);
    // Waits for it to end.
    int Wait();
    // What it wrote since the last call, without waiting.
    std::string ReadOutput();
    // The read end of its standard output, to wait on; -1 once it closed.
    std::intptr_t Output() const { return m_output; }
    // Asks it to stop between blocks (a second Ctrl-C).
    void AskToStop();
    // Ends it at once (its board is gone).
    void Kill();

private:
    std::intptr_t m_handle = 0;
    std::intptr_t m_output = -1;  // the read end of its standard output
    bool m_ended = false;
    int m_exitCode = 0;
};

}  // namespace station
