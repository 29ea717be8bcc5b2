#include "shell/win32/win32_app.h"

#include <commctrl.h>

#include "shell/win32/win32_dialogs.h"

namespace win32shell {

void Win32KorvelApp::InitCommonControls(std::uint32_t structSize, std::uint32_t classes)
{
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = structSize;
    controls.dwICC = classes;
    ::InitCommonControlsEx(&controls);  // the result is not examined
}

void Win32KorvelApp::PlatformInitInstance()
{
    // Restart support only: no autosave, no recovery, no files reopened.
    // The call exists from Windows Vista on; on older systems there is nothing to register.
    using RegisterRestart = HRESULT(WINAPI*)(PCWSTR, DWORD);
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        auto registerRestart = reinterpret_cast<RegisterRestart>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "RegisterApplicationRestart")));
        if (registerRestart) registerRestart(nullptr, 0);
    }
}

void Win32KorvelApp::SetRegistryKey(const char* key) { m_settingsKey = Wide(key); }

std::unique_ptr<CKorvelDlg> Win32KorvelApp::CreateMainDialog() { return std::make_unique<Win32KorvelDlg>(m_instance); }

void Win32KorvelApp::RunModal(CKorvelDlg& dialog) { static_cast<Win32KorvelDlg&>(dialog).DoModal(); }

}  // namespace win32shell
