// The Win32 main dialog in this very process, from its real templates and
// icon, asked by another thread as the shell asks it; under Wine, messages
// that answer with a handle do not cross processes, so the driver cannot.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "shell/win32/win32_dialogs.h"

TEST(Win32DialogTest, TheDragIconIsTheWindowsIcon)
{
    win32shell::Win32KorvelDlg dialog(::GetModuleHandleW(nullptr));
    std::atomic<LRESULT> dragIcon{0};
    std::atomic<LRESULT> bigIcon{0};
    std::thread asker([&] {
        HWND window = nullptr;
        for (int i = 0; i < 200 && !(window = dialog.window()); ++i) ::Sleep(25);
        ::Sleep(100);  // past WM_INITDIALOG
        if (window == nullptr) return;
        dragIcon = ::SendMessageW(window, WM_QUERYDRAGICON, 0, 0);
        bigIcon = ::SendMessageW(window, WM_GETICON, ICON_BIG, 0);
        ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    });
    dialog.DoModal();
    asker.join();
    EXPECT_NE(dragIcon.load(), 0);
    EXPECT_EQ(dragIcon.load(), bigIcon.load()) << "the handle itself, not a TRUE";
}
