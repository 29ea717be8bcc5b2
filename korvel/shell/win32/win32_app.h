// CKorvelApp on Win32: the common controls, restart registration, the
// settings key's name; no ActiveX hosting or shell manager is needed.
#pragma once

#include <windows.h>

#include <string>

#include "shell/korvel_app.h"

namespace win32shell {

class Win32KorvelApp final : public CKorvelApp {
public:
    Win32KorvelApp() = default;
    void SetInstance(HINSTANCE instance) { m_instance = instance; }

protected:
    void InitCommonControls(std::uint32_t structSize, std::uint32_t classes) override;
    void PlatformInitInstance() override;
    void SetRegistryKey(const char* key) override;
    std::unique_ptr<CKorvelDlg> CreateMainDialog() override;
    void RunModal(CKorvelDlg& dialog) override;

private:
    HINSTANCE m_instance = nullptr;
    std::wstring m_settingsKey;  // named, as the framework expects; Korvel stores no settings
};

}  // namespace win32shell
