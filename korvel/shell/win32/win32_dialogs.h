// The Win32 backend of the dialog layer: the main dialog and the About box
// run from their resource templates.
#pragma once

#include <windows.h>

#include <string>

#include "shell/korvel_dlg.h"

namespace win32shell {

std::wstring Wide(const std::string& utf8);
// The user interface's language is Chinese: the dialog and the station window speak it then.
bool UserInterfaceIsChinese();

class Win32KorvelDlg final : public CKorvelDlg, private CProgressCtrl::IView {
public:
    explicit Win32KorvelDlg(HINSTANCE instance);
    ~Win32KorvelDlg() override;

    // Runs the dialog modally from template 102; its result is not used.
    INT_PTR DoModal();
    HWND window() const { return m_hWnd; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    void OnPaint();

    void ShowStatusText(const std::string& text) override;
    void RunAboutBox() override;
    void DefaultSysCommand(std::uint32_t id, std::intptr_t parameter) override;
    void ShowFrameworkError(const std::string& message) override;
    bool DropQueuedInput() override;
    bool AskToClose(const std::string& question) override;
    void CloseWindow() override;
    bool UserReadsChinese() const override;
    void ShowTip(const std::string& text) override;
    void CreateTip();
    void DestroyTip();
    void PlaceTip();
    void DrawTip(const DRAWITEMSTRUCT& item);
    static LRESULT CALLBACK MouseHook(int code, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK KeyHook(int code, WPARAM wParam, LPARAM lParam);
    void ProgressChanged(std::int32_t lower, std::int32_t upper, std::int32_t position) override;

    HINSTANCE m_instance;
    HICON m_hIcon;  // icon 128 at the system's standard size; a shared resource, never destroyed
    HWND m_hWnd = nullptr;
    bool m_defaultSysCommand = false;  // set while a system command goes to the default processing
    // The tip under the bar: a control of the dialog, shown until the next
    // click in the window or Esc; the dialog grows down to hold it.
    HWND m_tipControl = nullptr;
    int m_templateClientHeight = 0;
    std::wstring m_tip;
};

}  // namespace win32shell
