// Programs beside the WinUSB test Taphel, run under Wine with the fake WinUSB
// configured for them, and what they left: their output, the devices' memory.
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "test_files.h"

namespace winusbrun {

namespace fs = std::filesystem;

struct CliResult {
    int exitCode = -1;
    std::string out;
    bool Says(const std::string& text) const { return out.find(text) != std::string::npos; }
};

inline std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// PROGRAM ARGS in DIR (a program beside the WinUSB test Taphel), the fake
// configured by `fake` (its state in DIR\state).
inline CliResult RunProgram(const fixture::TempDir& dir, const std::string& fake, const wchar_t* program,
                            const std::wstring& args)
{
    const std::string config = fake + ";state=" + (dir / "state").string();
    ::SetEnvironmentVariableA("KORVEL_FAKE_WINUSB", config.c_str());
    // The fake's devices are a bus of their own: its ports are claimed on it alone.
    ::SetEnvironmentVariableA("KORVEL_BUS_SCOPE", config.c_str());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const fs::path out = dir / "out.txt";
    HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" KORVEL_WINUSB_DIR L"/" + std::wstring(program) + L"\" " + args;
    CliResult run;
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.path().c_str(), &startup,
                         &process)) {
        // One that hangs is ended, not left behind: the test fails on its exit code.
        if (::WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 124);
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        run.exitCode = static_cast<int>(code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::CloseHandle(file);
    run.out = ReadText(out);
    return run;
}

inline CliResult Cli(const fixture::TempDir& dir, const std::string& fake, const std::wstring& args)
{
    return RunProgram(dir, fake, L"korvel-cli.exe", args);
}

inline std::wstring Wide(const char* text)
{
    std::wstring wide;
    for (; *text; ++text) wide += static_cast<wchar_t>(*text);
    return wide;
}

inline void Inputs(const fixture::TempDir& dir, const std::vector<std::uint8_t>& image)
{
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(300)));
}

// Whether a device's memory starts with the image (a device no frame reached has no memory file).
inline bool Holds(const std::vector<std::uint8_t>& memory, const std::vector<std::uint8_t>& image)
{
    return memory.size() >= image.size() && std::equal(image.begin(), image.end(), memory.begin());
}

inline std::vector<std::uint8_t> Memory(const fs::path& state)
{
    const std::string text = ReadText(state / "memory.bin");
    return {text.begin(), text.end()};
}

}  // namespace winusbrun
