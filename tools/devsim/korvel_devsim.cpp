// korvel-devsim: runs a command with the emulated loader device(s) attached.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_spec.h"
#include "usb_emulator.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";

void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: korvel-devsim [--state DIR] [--mode firmware|loader] [--fault SPEC]... [--count N] -- "
                 "COMMAND [ARG...]\n"
                 "\n"
                 "Runs COMMAND with emulated USB devices 0483:5757 (the device's loader) attached,\n"
                 "and exits with its status.\n"
                 "\n"
                 "  --state DIR     DIR/memory.bin: the device's 128 KiB flash from 0x08000000\n"
                 "                  (loaded if present, written back at the end); DIR/wire.log:\n"
                 "                  every frame of this run, '> ' host to device, '< ' back.\n"
                 "                  With several devices: DIR/1/, DIR/2/, ...\n"
                 "  --mode MODE     what the device runs at the start: firmware (default) or loader\n"
                 "  --fault SPEC    a fault of the device (repeatable), one of:\n%s"
                 "  --count N       attach N devices, on ports 1-1, 1-2, ... (default 1)\n"
                 "  --help          this text\n",
                 devsim::FaultHelp());
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "korvel-devsim: %s\n", message.c_str());
    return 64;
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
    return !ec && static_cast<bool>(log);
}

}  // namespace

// The testbed's own process must run under the preload library too: umockdev
// reads the emulated sysfs through it when it announces a device's coming and going.
// It goes after what is preloaded already (a sanitizer's runtime must stay first).
void EnsurePreloaded(char** argv)
{
    const char* existing = std::getenv("LD_PRELOAD");
    if (existing && std::strstr(existing, kPreload)) return;
    std::string preload = existing && *existing ? std::string(existing) + ":" + kPreload : kPreload;
#ifdef KORVEL_SANITIZER_RUNTIME
    // A sanitized build: its runtime must be the first library of all.
    if (!existing || !std::strstr(existing, KORVEL_SANITIZER_RUNTIME)) {
        preload = std::string(KORVEL_SANITIZER_RUNTIME) + ":" + preload;
    }
#endif
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "korvel-devsim: cannot restart under %s: %s\n", kPreload, std::strerror(errno));
    std::exit(70);
}

int main(int argc, char** argv)
{
    EnsurePreloaded(argv);
    std::string stateDir;
    devsim::Options options;
    std::size_t count = 1;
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
            if (!devsim::ApplyFault(v, options, error)) return Fail(error);
        } else if (arg == "--count") {
            const char* v = next();
            char* end = nullptr;
            const long n = v ? std::strtol(v, &end, 10) : 0;
            if (!v || *end != '\0' || n < 1 || n > 32) return Fail("--count takes a number from 1 to 32");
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

    std::vector<devsim::Options> devices(count, options);
    if (!stateDir.empty()) {
        for (std::size_t d = 0; d < count; ++d) {
            std::vector<std::uint8_t> flash;
            std::string error;
            if (!LoadFlash(StateDir(stateDir, count, d) / "memory.bin", flash, error)) return Fail(error);
            devices[d].initialFlash = std::move(flash);
        }
    }

    devsim::UsbEmulator emulator(devices);
    const pid_t child = ::fork();
    if (child < 0) return Fail(std::string("cannot start the command: ") + std::strerror(errno));
    if (child == 0) {
        // The command inherits the preload library and the testbed's directory (UMOCKDEV_DIR).
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "korvel-devsim: cannot run %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}

    if (!stateDir.empty()) {
        for (std::size_t d = 0; d < count; ++d) {
            const bool saved = emulator.With(
                d, [&](devsim::LoaderDevice& device) { return SaveState(StateDir(stateDir, count, d), device); });
            if (!saved) std::fprintf(stderr, "korvel-devsim: could not save the state of device %zu\n", d + 1);
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
