// korvel-station.exe [--view-log FILE] [--quit-when-done] [--screenshot FILE.bmp] [JOB]:
// the production line's station window.
#include <windows.h>

// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>

#include "shell/win32/station_window_win32.h"
#include "shell/win32/win32_dialogs.h"

namespace {

constexpr wchar_t kUsage[] =
    L"korvel-station [--view-log FILE] [--quit-when-done] [--screenshot FILE.bmp] [JOB]\r\n\r\n"
    L"JOB: the job file to run (see the readme); without one, Start asks for it\r\n"
    L"--view-log FILE: append what the station shows, as JSON, each time it changes\r\n"
    L"--quit-when-done: close once the station ended (start at once)\r\n"
    L"--screenshot FILE.bmp: save the window as a bitmap when it closes";

std::string Utf8(const wchar_t* text)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    shell::StationWindowOptions options;
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 1; arguments && i < count; ++i) {
        const std::wstring arg = arguments[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            ::MessageBoxW(nullptr, kUsage, L"korvel-station", MB_OK | MB_ICONINFORMATION);
            ::LocalFree(arguments);
            return 0;
        }
        if ((arg == L"--view-log" || arg == L"--screenshot") && i + 1 < count) {
            (arg == L"--view-log" ? options.viewLog : options.screenshot) = Utf8(arguments[++i]);
        } else if (arg == L"--quit-when-done") {
            options.quitWhenDone = true;
        } else if (!arg.empty() && arg[0] != L'-' && options.job.empty()) {
            options.job = Utf8(arguments[i]);  // as Explorer passes a job file dropped on the program
        } else {
            const std::wstring text = L"unknown argument " + arg + L"\r\n\r\n" + kUsage;
            ::MessageBoxW(nullptr, text.c_str(), L"korvel-station", MB_OK | MB_ICONERROR);
            ::LocalFree(arguments);
            return 64;
        }
    }
    if (arguments) ::LocalFree(arguments);
    win32shell::StationWindow window(instance, options);
    return window.Run(1280, 800);
}
