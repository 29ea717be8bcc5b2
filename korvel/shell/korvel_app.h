// The application object: start-up, the main dialog's modal run, shutdown.
// The order of the steps is fixed here; a backend fills in what each step
// means on its platform (several do nothing off Windows).
#pragma once

#include <cstdint>
#include <memory>

#include "shell/korvel_dlg.h"

inline constexpr char kSettingsKey[] = "应用程序向导生成的本地应用程序";
inline constexpr std::uint32_t kCommonControlsSize = 8;
inline constexpr std::uint32_t kCommonControlsClasses = 0xFF;  // ICC_WIN95_CLASSES

class CKorvelApp {
public:
    CKorvelApp() = default;
    virtual ~CKorvelApp() = default;
    CKorvelApp(const CKorvelApp&) = delete;
    CKorvelApp& operator=(const CKorvelApp&) = delete;

    // Binds Strell, runs the main dialog to its end, and returns false: there
    // is no message loop after the dialog.
    bool InitInstance();
    // Releases and unloads Strell; the platform's exit code.
    int ExitInstance();

protected:
    virtual void InitCommonControls(std::uint32_t structSize, std::uint32_t classes) = 0;
    virtual void PlatformInitInstance() {}  // restart registration happens here on Windows
    virtual void EnableControlContainer() {}
    virtual bool CreateShellManager() { return false; }
    virtual void DeleteShellManager() {}
    virtual void SetRegistryKey(const char*) {}
    virtual std::unique_ptr<CKorvelDlg> CreateMainDialog() = 0;
    // Makes the dialog the main window and runs it modally; the result is not used.
    virtual void RunModal(CKorvelDlg& dialog) = 0;
    virtual int PlatformExitInstance() { return 0; }
};
