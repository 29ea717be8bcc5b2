// Korvel.exe: the one application object, its start-up hook (which runs
// the main dialog to its end) and its exit hook.
#include "shell/win32/win32_app.h"

win32shell::Win32KorvelApp theApp;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    theApp.SetInstance(instance);
    theApp.InitInstance();
    return theApp.ExitInstance();
}
