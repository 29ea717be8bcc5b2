// korvel-station.exe's window (plain Win32): a tile per port, the batch, the
// last failures and the job, drawn from what the toolkit-free
// StationControl says, as the Qt window draws it.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "shell/station_control.h"

namespace win32shell {

class StationWindow final {
public:
    StationWindow(HINSTANCE instance, shell::StationWindowOptions options);
    ~StationWindow();
    StationWindow(const StationWindow&) = delete;
    StationWindow& operator=(const StationWindow&) = delete;

    // Shows the window and runs its messages until it is closed; the station's exit code.
    int Run(int width, int height);
    HWND window() const { return m_window; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK TileProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void Create();
    void Layout();
    void Refresh();
    void Start();
    void Close();

    HINSTANCE m_instance;
    shell::StationControl m_control;
    HWND m_window = nullptr;
    std::atomic<HWND> m_news{nullptr};  // where the station's thread posts its news; null once the window is gone
    HWND m_job = nullptr;
    HWND m_start = nullptr;
    HWND m_stop = nullptr;
    HWND m_batch = nullptr;
    HWND m_failuresTitle = nullptr;
    HWND m_failures = nullptr;
    HWND m_status = nullptr;
    std::vector<HWND> m_tiles;
    std::vector<shell::TileText> m_tileTexts;  // what each tile paints
    HFONT m_normal = nullptr;
    HFONT m_button = nullptr;
    HFONT m_large = nullptr;  // the batch line, a tile's title
    HFONT m_huge = nullptr;   // a tile's state, read from a metre away
    HFONT m_bold = nullptr;   // the alarm
    std::wstring m_shownFailures;
    bool m_closing = false;
};

}  // namespace win32shell
