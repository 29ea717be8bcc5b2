/*
 * Turns a command line into an exit code and two captured texts by way of the shell. OnDevice and
 * WithoutDevice just build the command and hand it to Shell, which leaves its output in the
 * scratch directory, so a second run there overwrites the first one's. The device's state stays
 * there too, for Memory to read afterwards.
 */
#include "cli_run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace clirun {

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Lines SplitLines(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

CliRun Shell(const fixture::TempDir& dir, const std::string& command)
{
    // The run's temporary files (the emulated bus's, a station's work folder) stay in DIR too.
    // English unless the command says otherwise, whatever the tester's own language.
    const std::string full = "cd '" + dir.path().string() +
                             "' && mkdir -p tmp && export TMPDIR=\"$PWD/tmp\" LC_ALL=C.UTF-8 LANGUAGE= && " + command +
                             " > out.txt 2> err.txt";
    const int status = std::system(full.c_str());
    CliRun run;
    // -1 stands for a shell ended by a signal, or for system() itself failing.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(dir / "out.txt");
    run.err = ReadText(dir / "err.txt");
    return run;
}

CliRun OnDevice(const fixture::TempDir& dir, const std::string& devsimArgs, const std::string& cliArgs)
{
    return Shell(dir, kDevsim + " --state state " + devsimArgs + " -- " + kCli + " " + cliArgs);
}

CliRun WithoutDevice(const fixture::TempDir& dir, const std::string& cliArgs)
{
    return Shell(dir, "env -u LD_PRELOAD " + kCli + " " + cliArgs);
}

std::string Port(int k)
{
    if (!OnKernelBus()) return "1-" + std::to_string(k);
    std::error_code ec;
    const std::filesystem::path hcd = "/sys/devices/platform/dummy_hcd." + std::to_string(k - 1);
    for (const auto& entry : std::filesystem::directory_iterator(hcd, ec)) {
        const std::string name = entry.path().filename().string();
        // The bus number is whatever the kernel gave the controller: for k = 2, a "usb3" under
        // dummy_hcd.1 gives "3-1".
        if (name.rfind("usb", 0) == 0 && name.size() > 3) return name.substr(3) + "-1";
    }
    return "no controller " + hcd.string();
}

std::vector<std::uint8_t> Memory(const fixture::TempDir& dir, const std::string& device)
{
    // An empty device adds no folder, so the path is state/memory.bin.
    const std::string text = ReadText(dir / "state" / device / "memory.bin");
    return {text.begin(), text.end()};
}

}  // namespace clirun
