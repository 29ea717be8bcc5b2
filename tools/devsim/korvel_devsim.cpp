// korvel-devsim: runs a command with the emulated loader device(s) attached.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_spec.h"
#include "kernel_gadgets.h"
#include "usb_emulator.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr char kSlotsPreload[] = "korvel-devsim-preload.so";
// How long an operator's hand takes to swap a board.
constexpr devsim::Millis kSwapGapMs = 1000;
// With --lift: the operator puts the board aside and seats the next from the tray.
constexpr devsim::Millis kLiftGapMs = 2000;
// With --operator: a board nobody finishes with is taken off after this.
constexpr devsim::Millis kOperatorPatienceMs = 60000;

void Usage(FILE* out)
{
    std::fprintf(
        out,
        "usage: korvel-devsim [--kernel] [--state DIR] [--mode firmware|loader] [--fault SPEC[@PORT]]... [--count N]\n"
        "                     [--every MS] [--after MS] [--swap PORT:MS]... [--serial TEXT | --no-serial]\n"
        "                     -- COMMAND [ARG...]\n"
        "\n"
        "Runs COMMAND with emulated USB devices 0483:5757 (the device's loader) attached,\n"
        "and exits with its status. KORVEL_DEVSIM_PORTS tells COMMAND the devices' ports\n"
        "(1-1,1-2,... on the emulated bus).\n"
        "\n"
        "  --kernel        on the kernel's own USB stack instead of umockdev's emulation:\n"
        "                  each device a USB gadget (FunctionFS) on a dummy_hcd controller of\n"
        "                  its own, on port B-1 of that controller's bus B (as root, inside\n"
        "                  scripts/kernel-usb). Ports in the options below may still be named\n"
        "                  1-K for the Kth device\n"
        "  --state DIR     DIR/memory.bin: the device's 128 KiB flash from 0x08000000\n"
        "                  (loaded if present, written back at the end); DIR/wire.log:\n"
        "                  every frame of this run, '> ' host to device, '< ' back;\n"
        "                  DIR/timing: how many ms after the device's arrival the first frame came;\n"
        "                  DIR/port: the port it was on.\n"
        "                  With several devices: DIR/1/, DIR/2/, ...\n"
        "  --mode MODE     what the device runs at the start: firmware (default) or loader\n"
        "  --fault SPEC    a fault of the device (repeatable), one of:\n%s"
        "                  SPEC@PORT: of the device on PORT only (1-2, say); with --boards,\n"
        "                  of every board on PORT; SPEC@#K: of board K alone (counted from 1,\n"
        "                  as the serial numbers count)\n"
        "  --count N       attach N devices, on ports 1-1, 1-2, ... (default 1)\n"
        "  --serial TEXT   every board has this USB serial number (default: each board its\n"
        "                  own, 0001, 0002, ... in the order they are plugged in)\n"
        "  --no-serial     the boards have no serial number\n"
        "  --every MS      device k arrives (k-1)*MS ms after the start, not all at once\n"
        "  --after MS      the devices arrive MS ms later than that (default 0: at the start)\n"
        "  --boards N      (with --every) a production line of N boards: board k comes on port\n"
        "                  (k-1) mod COUNT + 1 at (k-1)*MS ms, the board before it pulled out\n"
        "                  a second earlier\n"
        "  --operator MS   (with --boards) instead, a board is taken off once the host was\n"
        "                  quiet towards it for MS ms after speaking to it (its result shown),\n"
        "                  or 60 s after it came, and the next comes to its port a second later\n"
        "  --lift MS[,firmware]  (with --boards) instead, a board is taken off MS ms after the\n"
        "                  reset into its firmware that ends its job (after its module was\n"
        "                  written; with ,firmware after its image was finished), in its\n"
        "                  restart or after it, or 60 s after it came; the next comes 2 s later\n"
        "  --swap PORT:MS  at MS ms the device on PORT is pulled out and, 1000 ms later, a\n"
        "                  fresh one (erased, in its firmware) is plugged in its place, as an\n"
        "                  operator does; its state goes to DIR/<k>, k counting on from N\n"
        "  --swap PORT:resetN[+MS] | PORT:blockN  the same, tied to the port's first board's\n"
        "                  own phase: at its Nth reset (it never comes back from that\n"
        "                  restart), MS ms after it, or at its Nth block (unanswered)\n"
        "  --help          this text\n",
        devsim::FaultHelp());
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "korvel-devsim: %s\n", message.c_str());
    return 64;
}

// An option's whole-number value from `low` to `high`; false for anything else.
bool NumberIn(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = text ? std::strtol(text, &end, 10) : low - 1;
    return text && *text && *end == '\0' && value >= low && value <= high;
}

fs::path StateDir(const fs::path& root, std::size_t count, std::size_t i)
{
    return count == 1 ? root : root / std::to_string(i + 1);
}

bool LoadFlash(const fs::path& file, std::vector<std::uint8_t>& flash, std::string& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;  // absent: erased
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != devsim::kFlashSize) {
        error = file.string() + " is not 131072 bytes";
        return false;
    }
    flash = std::move(bytes);
    return true;
}

bool SaveState(const fs::path& dir, const devsim::LoaderDevice& device)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Written beside and renamed over, so an interrupted save never leaves half a memory.
    const fs::path memory = dir / "memory.bin";
    {
        std::ofstream out(memory.string() + ".new", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(device.flash().data()),
                  static_cast<std::streamsize>(device.flash().size()));
        if (!out) return false;
    }
    fs::rename(memory.string() + ".new", memory, ec);
    std::ofstream log(dir / "wire.log", std::ios::trunc);
    for (const auto& record : device.wire()) log << devsim::WireLine(record) << '\n';
    // From the emulator's own clock: how soon a host answered the device's arrival.
    std::ofstream timing(dir / "timing", std::ios::trunc);
    const auto first = std::find_if(device.wire().begin(), device.wire().end(),
                                    [](const devsim::WireRecord& r) { return r.toDevice; });
    if (device.announcedAt() && first != device.wire().end()) {
        timing << "arrival-to-first-frame-ms " << first->at - *device.announcedAt() << '\n';
    }
    return !ec && static_cast<bool>(log) && static_cast<bool>(timing);
}

}  // namespace

// The testbed's own process must run under the preload library too: umockdev
// reads the emulated sysfs through it when it announces a device's coming and going.
// Ours (in devsim/ beside the program) goes just before it: it hands each
// process's uevent socket a name of its own. Both go after what is preloaded
// already (a sanitizer's runtime must stay first).
void EnsurePreloaded(char** argv)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "korvel-devsim: cannot tell where it is installed: %s\n", std::strerror(errno));
        std::exit(70);
    }
    self[n] = '\0';
    const std::string shim = (fs::path(self).parent_path() / "devsim" / kSlotsPreload).string();
    std::error_code ec;
    if (!fs::is_regular_file(shim, ec)) {
        std::fprintf(stderr, "korvel-devsim: %s is missing: install korvel-devsim again\n", shim.c_str());
        std::exit(70);
    }
    const char* existing = std::getenv("LD_PRELOAD");
    std::vector<std::string> others;
    for (std::string rest = existing ? existing : ""; !rest.empty();) {
        const auto cut = rest.find_first_of(": ");
        const std::string entry = rest.substr(0, cut);
        rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
        if (entry.empty()) continue;
        if (entry != shim && entry.find(kPreload) == std::string::npos) others.push_back(entry);
    }
#ifdef KORVEL_SANITIZER_RUNTIME
    // A sanitized build: its runtime must be the first library of all.
    if (others.empty() || others.front().find(KORVEL_SANITIZER_RUNTIME) == std::string::npos) {
        others.insert(others.begin(), KORVEL_SANITIZER_RUNTIME);
    }
#endif
    std::string preload;
    for (const std::string& entry : others) preload += entry + ":";
    preload += shim + ":" + kPreload;
    if (existing && preload == existing) return;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "korvel-devsim: cannot restart under %s: %s\n", kPreload, std::strerror(errno));
    std::exit(70);
}

int main(int argc, char** argv)
{
    // The command is waited for: a SIGCHLD ignored by whoever started us would hide its end.
    std::signal(SIGCHLD, SIG_DFL);
    bool kernel = false;
    for (int a = 1; a < argc && std::strcmp(argv[a], "--") != 0; ++a)
        kernel = kernel || std::strcmp(argv[a], "--kernel") == 0;
    if (!kernel) EnsurePreloaded(argv);
    std::string stateDir;
    devsim::Options options;
    std::size_t count = 1;
    devsim::Millis every = 0;
    devsim::Millis after = 0;
    // Each board its own serial number by default, as boards off a line have.
    enum class SerialRule { Distinct, Same, None } serialRule = SerialRule::Distinct;
    std::string sameSerial;
    std::size_t boards = 0;
    std::size_t boardsInAll = 0;         // --boards
    devsim::Millis operatorQuietMs = 0;  // --operator
    devsim::Millis liftMs = 0;           // --lift: after the job's last reset
    bool liftAfterModule = true;         // --lift MS,firmware: a line that writes no module
    auto nextSerial = [&]() -> std::string {
        ++boards;
        if (serialRule == SerialRule::None) return {};
        if (serialRule == SerialRule::Same) return sameSerial;
        char text[16];
        std::snprintf(text, sizeof text, "%04zu", boards);
        return text;
    };
    std::vector<std::pair<std::string, std::string>> portFaults;   // port, spec
    std::vector<std::pair<std::size_t, std::string>> boardFaults;  // board, spec
    struct Swap {
        std::string port;
        devsim::Millis at;
        bool done = false;
        devsim::Millis gapMs = kSwapGapMs;  // until the next board comes
        // Tied to the port's first board's own phase rather than to the clock:
        // `at` ms after its `n`th reset, or at it (at 0), or at its `n`th block.
        enum class Kind { Time, Reset, Block } kind = Kind::Time;
        unsigned n = 0;
    };
    std::vector<Swap> swaps;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--kernel") {
            // Seen before the options were read.
        } else if (arg == "--state") {
            const char* v = next();
            if (!v) return Fail("--state needs a directory");
            stateDir = v;
        } else if (arg == "--mode") {
            const char* v = next();
            if (v && std::strcmp(v, "firmware") == 0) {
                options.mode = devsim::Mode::Firmware;
            } else if (v && std::strcmp(v, "loader") == 0) {
                options.mode = devsim::Mode::Loader;
            } else {
                return Fail("--mode takes firmware or loader");
            }
        } else if (arg == "--fault") {
            const char* v = next();
            std::string error;
            if (!v) return Fail("--fault needs a SPEC");
            const std::string spec = v;
            const auto at = spec.find('@');
            devsim::Options probe;
            if (!devsim::ApplyFault(spec.substr(0, at), at == std::string::npos ? options : probe, error)) {
                return Fail(error);
            }
            if (at != std::string::npos && spec.compare(at, 2, "@#") == 0) {
                long board = 0;
                if (!NumberIn(spec.c_str() + at + 2, 1, 1000000, board)) return Fail("SPEC@#K takes a board number");
                boardFaults.emplace_back(static_cast<std::size_t>(board), spec.substr(0, at));
            } else if (at != std::string::npos) {
                portFaults.emplace_back(spec.substr(at + 1), spec.substr(0, at));
            }
        } else if (arg == "--every") {
            long n = 0;
            if (!NumberIn(next(), 0, 3600000, n)) return Fail("--every takes milliseconds");
            every = static_cast<devsim::Millis>(n);
        } else if (arg == "--after") {
            long n = 0;
            if (!NumberIn(next(), 0, 3600000, n)) return Fail("--after takes milliseconds");
            after = static_cast<devsim::Millis>(n);
        } else if (arg == "--operator") {
            long n = 0;
            if (!NumberIn(next(), 1, 600000, n)) return Fail("--operator takes milliseconds");
            operatorQuietMs = static_cast<devsim::Millis>(n);
        } else if (arg == "--lift") {
            const char* v = next();
            std::string spec = v ? v : "";
            const auto comma = spec.find(',');
            if (comma != std::string::npos) {
                if (spec.substr(comma + 1) != "firmware") return Fail("--lift takes MS or MS,firmware");
                liftAfterModule = false;
                spec.resize(comma);
            }
            long n = 0;
            if (!NumberIn(spec.c_str(), 1, 600000, n)) return Fail("--lift takes MS or MS,firmware");
            liftMs = static_cast<devsim::Millis>(n);
        } else if (arg == "--swap") {
            const char* v = next();
            const std::string spec = v ? v : "";
            const auto colon = spec.find(':');
            const char* const kSwapForm = "--swap takes PORT:MS, PORT:resetN[+MS] or PORT:blockN";
            if (colon == std::string::npos) return Fail(kSwapForm);
            Swap swap{spec.substr(0, colon), 0};
            std::string when = spec.substr(colon + 1);
            for (const auto& [word, kind] :
                 {std::pair{"reset", Swap::Kind::Reset}, std::pair{"block", Swap::Kind::Block}}) {
                if (when.rfind(word, 0) != 0) continue;
                swap.kind = kind;
                when.erase(0, std::strlen(word));
                const auto plus = when.find('+');
                long n = 0;
                if (!NumberIn(when.substr(0, plus).c_str(), 1, 100000, n)) return Fail(kSwapForm);
                swap.n = static_cast<unsigned>(n);
                when = plus == std::string::npos ? "0" : when.substr(plus + 1);
                if (kind == Swap::Kind::Block && plus != std::string::npos) return Fail(kSwapForm);
            }
            char* end = nullptr;
            const long n = std::strtol(when.c_str(), &end, 10);
            if (when.empty() || n < 0 || *end != '\0') return Fail(kSwapForm);
            swap.at = static_cast<devsim::Millis>(n);
            for (const Swap& other : swaps) {
                if (swap.kind != Swap::Kind::Time && other.kind != Swap::Kind::Time && other.port == swap.port) {
                    return Fail("--swap: one swap tied to a phase for each port (its first board's)");
                }
            }
            swaps.push_back(swap);
        } else if (arg == "--serial") {
            const char* v = next();
            if (!v || !*v || std::strlen(v) > 60) return Fail("--serial takes a text of 1 to 60 characters");
            serialRule = SerialRule::Same;
            sameSerial = v;
        } else if (arg == "--no-serial") {
            serialRule = SerialRule::None;
        } else if (arg == "--boards") {
            long n = 0;
            if (!NumberIn(next(), 1, 9999, n)) return Fail("--boards takes a number from 1 to 9999");
            boardsInAll = static_cast<std::size_t>(n);
        } else if (arg == "--count") {
            long n = 0;
            if (!NumberIn(next(), 1, 64, n)) return Fail("--count takes a number from 1 to 64");
            count = static_cast<std::size_t>(n);
        } else {
            Usage(stderr);
            return Fail("unknown option '" + arg + "'");
        }
    }
    if (i >= argc) {
        Usage(stderr);
        return Fail("no command given (put it after --)");
    }

    // A line of boards: board k comes on port (k-1) mod N at (k-1)*MS ms, taking
    // the place of the board before it there, pulled out a moment earlier.
    if (boardsInAll > 0) {
        if (every == 0) return Fail("--boards needs --every MS");
        if (every * count <= kSwapGapMs) return Fail("--boards needs --every MS times --count above 1000 ms");
        for (std::size_t k = count + 1; k <= boardsInAll && operatorQuietMs == 0 && liftMs == 0; ++k) {
            swaps.push_back({"1-" + std::to_string((k - 1) % count + 1), every * (k - 1) - kSwapGapMs});
        }
    }
    std::vector<devsim::Options> devices(count, options);
    std::vector<fs::path> states(count);  // where each port's device keeps its state
    std::unique_ptr<devsim::KernelGadgets> gadgets;
    if (kernel) {
        std::string why;
        gadgets = devsim::KernelGadgets::Take(count, why);
        if (!gadgets) {
            std::fprintf(stderr, "korvel-devsim: %s\n", why.c_str());
            return 69;
        }
    }
    // A port by its emulated name (1-K, the Kth device) or, on the kernel's bus, by the one the host sees.
    auto portIndex = [&](const std::string& port) -> std::size_t {
        for (std::size_t d = 0; d < count; ++d) {
            if (port == "1-" + std::to_string(d + 1) || (gadgets && port == gadgets->PortPath(d))) return d;
        }
        return count;
    };
    for (const auto& [port, spec] : portFaults) {
        const std::size_t d = portIndex(port);
        std::string error;
        if (d == count) return Fail("no device on port " + port);
        devsim::ApplyFault(spec, devices[d], error);
    }
    for (const Swap& swap : swaps) {
        const std::size_t d = portIndex(swap.port);
        if (d == count) return Fail("no device on port " + swap.port);
        // The device pulls itself at its phase, so a busy computer cannot move the swap out of it.
        if (swap.kind == Swap::Kind::Reset && swap.at == 0) devices[d].pullAtReset = swap.n;
        if (swap.kind == Swap::Kind::Block) devices[d].pullAtBlock = swap.n;
    }
    for (std::size_t d = 0; d < count; ++d) {
        devices[d].arriveAtMs = after + every * d;
        devices[d].serial = nextSerial();
        if (stateDir.empty()) continue;
        states[d] = StateDir(stateDir, std::max(count + swaps.size(), boardsInAll), d);
        std::vector<std::uint8_t> flash;
        std::string error;
        if (!LoadFlash(states[d] / "memory.bin", flash, error)) return Fail(error);
        devices[d].initialFlash = std::move(flash);
    }
    std::size_t nextState = count;

    // One board's own faults go with that board alone, never to the port's next.
    const auto withBoardFaults = [&](devsim::Options board, std::size_t number) {
        for (const auto& [which, spec] : boardFaults) {
            std::string error;
            if (which == number) devsim::ApplyFault(spec, board, error);
        }
        return board;
    };
    std::vector<devsim::Options> firstBoards;
    for (std::size_t d = 0; d < count; ++d) firstBoards.push_back(withBoardFaults(devices[d], d + 1));
    std::unique_ptr<devsim::UsbEmulator> emulated;
    if (!gadgets) emulated = std::make_unique<devsim::UsbEmulator>(firstBoards);
    devsim::Bus& emulator = gadgets ? static_cast<devsim::Bus&>(*gadgets) : *emulated;
    if (gadgets) {
        std::string why;
        if (!gadgets->Start(firstBoards, why)) return Fail(why);
    }
    std::string ports;
    for (std::size_t d = 0; d < count; ++d) ports += (d ? "," : "") + emulator.PortPath(d);
    const pid_t child = ::fork();
    if (child < 0) return Fail(std::string("cannot start the command: ") + std::strerror(errno));
    if (child == 0) {
        // The command inherits the preload library and the testbed's directory (UMOCKDEV_DIR).
        // Its environment is set here alone: the bus's threads read ours.
        ::setenv("KORVEL_DEVSIM_PORTS", ports.c_str(), 1);
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "korvel-devsim: cannot run %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(127);
    }
    // A Ctrl-C in the terminal is the command's to answer: the emulated bus
    // stays until the command has ended, as real boards stay plugged in.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    auto save = [&](std::size_t d) {
        if (states[d].empty()) return;
        const bool saved = emulator.With(d, [&](devsim::LoaderDevice& device) {
            return SaveState(states[d], device);
        }) && static_cast<bool>(std::ofstream(states[d] / "port") << emulator.PortPath(d) << '\n');
        if (!saved) std::fprintf(stderr, "korvel-devsim: could not save the state of %s\n", states[d].c_str());
    };
    int status = 0;
    for (;;) {
        const pid_t done =
            ::waitpid(child, &status, swaps.empty() && operatorQuietMs == 0 && liftMs == 0 ? 0 : WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) break;
        // The operator: a board whose result is shown (the host done with it) is taken off.
        std::size_t coming = 0;  // boards this look sends: the line has boardsInAll in all
        for (std::size_t d = 0; d < count && (operatorQuietMs > 0 || liftMs > 0) && boards + coming < boardsInAll;
             ++d) {
            devsim::Millis now = 0;
            const bool off = emulator.With(d, [&](devsim::LoaderDevice& device) {
                now = emulator.Now();
                if (liftMs > 0) {
                    // Lifted this long after the reset that ended its job, in its restart or after it.
                    const std::optional<devsim::Millis> done = device.DoneAt(liftAfterModule);
                    if (done) return now >= *done && now - *done >= liftMs;
                    if (device.Unplugged() || !device.announcedAt()) return device.Unplugged();
                    return now >= *device.announcedAt() && now - *device.announcedAt() >= kOperatorPatienceMs;
                }
                // The time is read under the bus's lock: read before it, a board
                // announced meanwhile would seem to have come in the future, and
                // the unsigned difference would take it off at once.
                now = emulator.Now();
                // A board pulled out mid-write leaves its socket free once the host is quiet.
                if (device.Unplugged()) {
                    return !device.wire().empty() && now >= device.wire().back().at &&
                           now - device.wire().back().at >= operatorQuietMs;
                }
                if (!device.announcedAt() || !device.Present(now)) return false;
                if (now >= *device.announcedAt() && now - *device.announcedAt() >= kOperatorPatienceMs) return true;
                // An answer's time can lie ahead (the device is still working on it).
                return !device.wire().empty() && now >= device.wire().back().at &&
                       now - device.wire().back().at >= operatorQuietMs;
            });
            if (off) {
                swaps.push_back({"1-" + std::to_string(d + 1), now, false, liftMs > 0 ? kLiftGapMs : kSwapGapMs});
                ++coming;
            }
        }
        for (Swap& swap : swaps) {
            if (swap.done) continue;
            const std::size_t d = portIndex(swap.port);
            std::optional<devsim::Millis> pulledAt;  // on the emulator's clock
            emulator.With(d, [&](devsim::LoaderDevice& device) {
                const devsim::Millis now = emulator.Now();
                if (swap.kind == Swap::Kind::Time) {
                    if (now >= swap.at) pulledAt = now;
                } else if (device.PulledAt()) {
                    pulledAt = device.PulledAt();
                } else if (swap.kind == Swap::Kind::Reset && swap.at > 0) {
                    if (const auto reset = device.ResetAt(swap.n); reset && now >= *reset + swap.at) {
                        pulledAt = *reset + swap.at;
                    }
                }
                return false;
            });
            if (!pulledAt) continue;
            swap.done = true;
            save(d);
            // Erased, in its firmware; on a line (--boards) with the port's own
            // faults, as a faulty fixture gives them to every board on it, else with none.
            devsim::Options fresh = boardsInAll > 0 ? devices[d] : options;
            fresh.initialFlash.clear();
            fresh.mode = devsim::Mode::Firmware;
            fresh.pullAtReset = 0;
            fresh.pullAtBlock = 0;
            fresh.arriveAtMs = *pulledAt + swap.gapMs;
            fresh.serial = nextSerial();
            emulator.Replace(d, withBoardFaults(fresh, boards));
            if (!stateDir.empty()) states[d] = fs::path(stateDir) / std::to_string(++nextState);
        }
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::size_t d = 0; d < count; ++d) save(d);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
