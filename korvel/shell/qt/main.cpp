// korvel: the window. The one application object, then its start-up hook
// (which runs the main dialog to its end) and its exit hook.
#include "shell/qt/qt_app.h"

qtshell::QtKorvelApp theApp;

int main(int argc, char** argv)
{
    theApp.SetArguments(argc, argv);
    theApp.InitInstance();
    return theApp.ExitInstance();
}
