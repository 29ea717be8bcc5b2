#include "cli/console.h"

#if defined(_WIN32)

#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cli {

namespace {

UINT g_codePage = 0;  // the console's output code page before ours

// The console is the user's: it gets its code page back however we end.
void RestoreCodePage()
{
    if (g_codePage != 0) ::SetConsoleOutputCP(g_codePage);
}

BOOL WINAPI RestoreOnClose(DWORD event)
{
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) RestoreCodePage();
    return FALSE;  // the other handlers, then the system's, as before
}

}  // namespace

void PrepareConsole(int& argc, char**& argv)
{
    g_codePage = ::GetConsoleOutputCP();
    if (g_codePage != 0 && g_codePage != CP_UTF8) {
        std::atexit(&RestoreCodePage);
        ::SetConsoleCtrlHandler(&RestoreOnClose, TRUE);
    }
    ::SetConsoleOutputCP(CP_UTF8);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode)) ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);

    // The narrow argv is in the ANSI code page; the options want UTF-8.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return;
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    storage.clear();
    for (int i = 0; i < count; ++i) {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
        storage.push_back(std::move(text));
    }
    ::LocalFree(wide);
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

}  // namespace cli

#else

namespace cli {

void PrepareConsole(int&, char**&) {}

}  // namespace cli

#endif
