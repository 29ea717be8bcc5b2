// Korvel.exe: the one application object, its start-up hook (which runs
// the main dialog to its end) and its exit hook.
#include <windows.h>

// After windows.h, which it builds on.
#include <shellapi.h>

#include "shell/win32/win32_app.h"
#include "shell/work_folder.h"

win32shell::Win32KorvelApp theApp;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    theApp.SetInstance(instance);
    // A folder or a file to work beside, as Explorer's "Open with" passes it.
    int count = 0;
    if (wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        if (count > 1) korvel::EnterWorkFolder(arguments[1]);
        ::LocalFree(arguments);
    }
    theApp.InitInstance();
    return theApp.ExitInstance();
}
