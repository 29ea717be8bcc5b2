#include "shell/win32/station_window_win32.h"

// After windows.h, which they build on.
#include <commdlg.h>

#include <algorithm>

#include "shell/win32/win32_dialogs.h"
#include "shell/win32/window_bitmap.h"

namespace win32shell {

namespace {

constexpr UINT kNews = WM_APP + 1;  // the station has news: Take() it
constexpr int kStartId = 1;
constexpr int kStopId = 2;
constexpr int kFirstTileId = 1000;
constexpr wchar_t kWindowClass[] = L"KorvelStation";
constexpr wchar_t kTileClass[] = L"KorvelStationTile";

// Grey, blue, green, red: as the Qt window paints them.
const COLORREF kTileColours[] = {RGB(0x9e, 0x9e, 0x9e), RGB(0x1e, 0x6f, 0xd9), RGB(0x1b, 0x9e, 0x3e),
                                 RGB(0xd3, 0x2f, 0x2f)};

// Static controls and DrawText break lines at CR LF.
std::wstring Lines(const std::string& utf8)
{
    std::wstring text;
    for (const wchar_t c : Wide(utf8)) {
        if (c == L'\n') text += L'\r';
        text += c;
    }
    return text;
}

void SetText(HWND control, const std::wstring& text)
{
    wchar_t shown[2048] = {};
    ::GetWindowTextW(control, shown, 2048);
    if (text != shown) ::SetWindowTextW(control, text.c_str());
}

HFONT Font(int pixels, bool bold)
{
    LOGFONTW font{};
    ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
    font.lfHeight = -pixels;
    font.lfWidth = 0;
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    font.lfQuality = CLEARTYPE_QUALITY;
    return ::CreateFontIndirectW(&font);
}

// Draws `text` at the top of `area` and moves the area's top below it.
void DrawLine(HDC dc, HFONT font, const std::wstring& text, RECT& area, UINT format)
{
    ::SelectObject(dc, font);
    RECT measure = area;
    ::DrawTextW(dc, text.c_str(), -1, &measure, format | DT_CALCRECT | DT_NOPREFIX);
    RECT line = area;
    line.bottom = std::min(area.bottom, area.top + (measure.bottom - measure.top));
    ::DrawTextW(dc, text.c_str(), -1, &line, format | DT_NOPREFIX);
    area.top = line.bottom + 4;
}

}  // namespace

StationWindow::StationWindow(HINSTANCE instance, shell::StationWindowOptions options)
    : m_instance(instance), m_control(std::move(options), UserInterfaceIsChinese(), [this] {
          // From the station's thread; a window already gone drops it.
          if (HWND window = m_news.load()) ::PostMessageW(window, kNews, 0, 0);
      })
{
}

StationWindow::~StationWindow()
{
    for (HFONT font : {m_normal, m_button, m_large, m_huge, m_bold}) {
        if (font) ::DeleteObject(font);
    }
}

int StationWindow::Run(int width, int height)
{
    Create();
    ::SetWindowPos(m_window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    ::ShowWindow(m_window, SW_SHOWNORMAL);
    ::UpdateWindow(m_window);
    if (m_control.Options().quitWhenDone) Start();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return m_control.ExitCode();
}

void StationWindow::Create()
{
    WNDCLASSW window{};
    window.lpfnWndProc = &WindowProc;
    window.hInstance = m_instance;
    window.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window.hIcon = ::LoadIconW(m_instance, MAKEINTRESOURCEW(128));
    window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window.lpszClassName = kWindowClass;
    ::RegisterClassW(&window);
    WNDCLASSW tile{};
    tile.lpfnWndProc = &TileProc;
    tile.hInstance = m_instance;
    tile.hCursor = window.hCursor;
    tile.lpszClassName = kTileClass;
    ::RegisterClassW(&tile);

    m_normal = Font(15, false);
    m_button = Font(20, false);
    m_large = Font(22, true);
    m_huge = Font(46, true);
    m_bold = Font(16, true);
    m_window = ::CreateWindowExW(0, kWindowClass, Wide(m_control.Title()).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 1280, 800, nullptr, nullptr, m_instance, this);
    m_news = m_window;
    const auto child = [&](const wchar_t* kind, DWORD style, int id, HFONT font) {
        HWND control = ::CreateWindowExW(0, kind, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_window,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return control;
    };
    m_job = child(L"STATIC", SS_LEFT | SS_NOPREFIX, 0, m_normal);
    m_start = child(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, kStartId, m_button);
    m_stop = child(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, kStopId, m_button);
    m_batch = child(L"STATIC", SS_LEFT | SS_NOPREFIX, 0, m_large);
    m_failuresTitle = child(L"STATIC", SS_LEFT | SS_NOPREFIX, 0, m_bold);
    m_failures = child(L"LISTBOX", WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOSEL, 0, m_normal);
    m_status = child(L"STATIC", SS_LEFT | SS_NOPREFIX, 0, m_normal);
    SetText(m_failuresTitle, Wide(m_control.T("Last failures", "最近的失败")));
    Refresh();
    Layout();
}

LRESULT CALLBACK StationWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<StationWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_window = window;
    }
    auto* self = reinterpret_cast<StationWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    return self ? self->OnMessage(message, wParam, lParam) : ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT StationWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kNews: Refresh(); return 0;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kStartId) Start();
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kStopId) {
            m_control.Stop();
            Refresh();
        }
        return 0;
    case WM_SIZE: Layout(); return 0;
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize = {800, 560};
        return 0;
    }
    case WM_CLOSE: Close(); return 0;
    case WM_DESTROY:
        m_news = nullptr;
        m_window = nullptr;
        ::PostQuitMessage(0);
        return 0;
    default: return ::DefWindowProcW(m_window, message, wParam, lParam);
    }
}

LRESULT CALLBACK StationWindow::TileProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_PAINT) return ::DefWindowProcW(window, message, wParam, lParam);
    auto* self = reinterpret_cast<StationWindow*>(::GetWindowLongPtrW(::GetParent(window), GWLP_USERDATA));
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(window, &paint);
    const std::size_t index = static_cast<std::size_t>(::GetDlgCtrlID(window) - kFirstTileId);
    if (self && index < self->m_tileTexts.size()) {
        const shell::TileText& text = self->m_tileTexts[index];
        RECT area;
        ::GetClientRect(window, &area);
        HBRUSH fill = ::CreateSolidBrush(kTileColours[static_cast<int>(text.colour)]);
        ::FillRect(dc, &area, fill);
        ::DeleteObject(fill);
        ::InflateRect(&area, -10, -8);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, RGB(255, 255, 255));
        HGDIOBJ before = ::SelectObject(dc, self->m_large);
        DrawLine(dc, self->m_large, Wide(text.title), area, DT_SINGLELINE | DT_END_ELLIPSIS);
        DrawLine(dc, self->m_normal, Wide(text.serial.empty() ? " " : text.serial), area,
                 DT_SINGLELINE | DT_END_ELLIPSIS);
        DrawLine(dc, self->m_huge, Wide(text.state), area, DT_SINGLELINE | DT_CENTER);
        if (text.percent >= 0) {
            RECT bar = {area.left, area.top, area.right, std::min(area.bottom, area.top + 14)};
            HBRUSH white = ::CreateSolidBrush(RGB(255, 255, 255));
            ::FrameRect(dc, &bar, white);
            RECT done = bar;
            done.right = bar.left + (bar.right - bar.left) * std::clamp(text.percent, 0, 100) / 100;
            ::FillRect(dc, &done, white);
            ::DeleteObject(white);
            area.top = bar.bottom + 6;
        }
        RECT alarm = area;
        if (!text.alarm.empty()) {
            alarm.top = std::max(area.top, area.bottom - 44);
            area.bottom = alarm.top - 4;
        }
        DrawLine(dc, self->m_normal, Lines(text.detail), area, DT_WORDBREAK | DT_EDITCONTROL | DT_END_ELLIPSIS);
        if (!text.alarm.empty()) {
            HBRUSH yellow = ::CreateSolidBrush(RGB(0xff, 0xd4, 0x00));
            ::FillRect(dc, &alarm, yellow);
            ::DeleteObject(yellow);
            ::SetTextColor(dc, RGB(0, 0, 0));
            ::InflateRect(&alarm, -6, -4);
            DrawLine(dc, self->m_bold, Wide(text.alarm), alarm, DT_WORDBREAK | DT_CENTER);
        }
        ::SelectObject(dc, before);
    }
    ::EndPaint(window, &paint);
    return 0;
}

void StationWindow::Layout()
{
    if (m_window == nullptr || m_job == nullptr) return;
    RECT client;
    ::GetClientRect(m_window, &client);
    const int width = client.right;
    const int height = client.bottom;
    constexpr int kMargin = 12;
    constexpr int kGap = 10;
    const auto place = [](HWND control, int x, int y, int w, int h) {
        ::SetWindowPos(control, nullptr, x, y, std::max(w, 1), std::max(h, 1), SWP_NOZORDER | SWP_NOACTIVATE);
    };
    // The job and the buttons; the batch; the tiles and the last failures; the station's last line.
    place(m_stop, width - kMargin - 140, kMargin, 140, 48);
    place(m_start, width - kMargin - 2 * 140 - kGap, kMargin, 140, 48);
    place(m_job, kMargin, kMargin, width - 2 * kMargin - 2 * 140 - 2 * kGap, 66);
    place(m_batch, kMargin, 86, width - 2 * kMargin, 32);
    const int top = 126;
    const int bottom = height - 52;
    place(m_status, kMargin, bottom + 6, width - 2 * kMargin, 44);
    const int gridWidth = (width - 2 * kMargin - kGap) * 3 / 4;
    const int sideLeft = kMargin + gridWidth + kGap;
    place(m_failuresTitle, sideLeft, top, width - kMargin - sideLeft, 22);
    place(m_failures, sideLeft, top + 26, width - kMargin - sideLeft, bottom - top - 26);
    // Four tiles a row, in the fixture's order; rows share the height, up to a tile's own.
    const int count = static_cast<int>(m_tiles.size());
    const int rows = std::max(1, (count + 3) / 4);
    const int tileWidth = (gridWidth - 3 * kGap) / 4;
    const int tileHeight = std::clamp((bottom - top - (rows - 1) * kGap) / rows, 120, 260);
    for (int i = 0; i < count; ++i) {
        place(m_tiles[static_cast<std::size_t>(i)], kMargin + (i % 4) * (tileWidth + kGap),
              top + (i / 4) * (tileHeight + kGap), tileWidth, tileHeight);
    }
}

void StationWindow::Refresh()
{
    if (m_window == nullptr) return;
    const shell::StationScreen screen = m_control.Take();
    m_tileTexts = screen.panel.tiles;
    bool added = false;
    while (m_tiles.size() < m_tileTexts.size()) {
        const int id = kFirstTileId + static_cast<int>(m_tiles.size());
        m_tiles.push_back(::CreateWindowExW(0, kTileClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_window,
                                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr));
        added = true;
    }
    if (added) Layout();
    for (HWND tile : m_tiles) ::InvalidateRect(tile, nullptr, FALSE);
    SetText(m_job, Lines(screen.job));
    SetText(m_batch, Wide(screen.panel.batch));
    SetText(m_status, Wide(screen.status));
    SetText(m_start, Wide(screen.start));
    SetText(m_stop, Wide(screen.stop));
    ::EnableWindow(m_start, screen.startEnabled);
    ::EnableWindow(m_stop, screen.stopEnabled);
    std::wstring failures;
    for (const std::string& failure : screen.panel.failures) failures += Wide(failure) + L'\n';
    if (failures != m_shownFailures) {
        m_shownFailures = failures;
        ::SendMessageW(m_failures, LB_RESETCONTENT, 0, 0);
        for (const std::string& failure : screen.panel.failures) {
            ::SendMessageW(m_failures, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(failure).c_str()));
        }
    }
    if (screen.closeNow) Close();
}

void StationWindow::Start()
{
    if (m_control.Running()) return;  // a second click while it starts
    if (!m_control.HasJob()) {
        wchar_t chosen[MAX_PATH] = {};
        const std::wstring title = Wide(m_control.T("Job file", "作业文件"));
        OPENFILENAMEW ask{};
        ask.lStructSize = sizeof ask;
        ask.hwndOwner = m_window;
        ask.lpstrFilter = L"JSON (*.json)\0*.json\0";
        ask.lpstrFile = chosen;
        ask.nMaxFile = MAX_PATH;
        ask.lpstrTitle = title.c_str();
        ask.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        if (!::GetOpenFileNameW(&ask)) return;
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, chosen, -1, nullptr, 0, nullptr, nullptr);
        std::string path(static_cast<std::size_t>(std::max(n, 1)) - 1, '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, chosen, -1, path.data(), n, nullptr, nullptr);
        m_control.ChooseJob(path);
    }
    m_control.Start();
    Refresh();
}

void StationWindow::Close()
{
    if (m_window == nullptr || m_closing) return;
    if (!m_control.MayClose()) {
        // Asked once; a yes closes the window when the running boards are done.
        m_closing = true;
        const int answer = ::MessageBoxW(m_window, Wide(m_control.CloseQuestion()).c_str(),
                                         Wide(m_control.Title()).c_str(), MB_YESNO | MB_ICONQUESTION);
        m_closing = false;
        if (answer == IDYES) m_control.CloseWhenDone();
        Refresh();
        return;
    }
    if (!m_control.Options().screenshot.empty()) {
        // The screen shows what was painted only once the system put it
        // there (Wine's X11 surfaces lag); the picture is taken after that.
        ::RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
        ::GdiFlush();
        for (const DWORD until = ::GetTickCount() + 500; static_cast<LONG>(until - ::GetTickCount()) > 0;) {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message != kNews) ::DispatchMessageW(&message);
            }
            ::Sleep(20);
        }
        SaveWindowBitmap(m_window, Wide(m_control.Options().screenshot));
    }
    ::DestroyWindow(m_window);
}

}  // namespace win32shell
