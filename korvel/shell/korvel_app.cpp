#include "shell/korvel_app.h"

#include "binding/module_manager.h"

bool CKorvelApp::InitInstance()
{
    InitCommonControls(kCommonControlsSize, kCommonControlsClasses);
    PlatformInitInstance();
    EnableControlContainer();
    const bool shellManager = CreateShellManager();
    SetRegistryKey(kSettingsKey);

    StartComManager();

    {
        // The dialog, and with it the device link and its port, is gone
        // before the manager is uninitialised and Strell unloaded.
        std::unique_ptr<CKorvelDlg> dialog = CreateMainDialog();
        dialog->NoteAtStart();
        RunModal(*dialog);
        if (shellManager) DeleteShellManager();
    }
    return false;
}

int CKorvelApp::ExitInstance()
{
    UnloadComManager();
    return PlatformExitInstance();
}
