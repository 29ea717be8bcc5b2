#include "shell/win32/win32_dialogs.h"

#include <commctrl.h>

#include "shell/dialog_templates.h"
#include "res/resource_ids.h"

namespace win32shell {

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

namespace {

// The About box has no state of its own: OK and Cancel end it.
INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        ::EndDialog(window, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

Win32KorvelDlg::Win32KorvelDlg(HINSTANCE instance)
    : m_instance(instance), m_hIcon(::LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME)))
{
}

Win32KorvelDlg::~Win32KorvelDlg() { m_progress.Attach(nullptr); }

INT_PTR Win32KorvelDlg::DoModal()
{
    return ::DialogBoxParamW(m_instance, MAKEINTRESOURCEW(IDD_KORVEL_DIALOG), nullptr, &DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32KorvelDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Win32KorvelDlg*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->m_hWnd = window;
    }
    auto* self = reinterpret_cast<Win32KorvelDlg*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR Win32KorvelDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: return OnInitDialog();
    case WM_SYSCOMMAND:
        m_defaultSysCommand = false;
        OnSysCommand(static_cast<std::uint32_t>(wParam), static_cast<std::intptr_t>(lParam));
        // FALSE hands the command to the dialog's default processing.
        return m_defaultSysCommand ? FALSE : TRUE;
    case WM_PAINT:
        if (::IsIconic(m_hWnd)) {
            OnPaint();
            return TRUE;
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        // One of the messages whose answer is the dialog procedure's own return value.
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_UPGRADE:
            if (HIWORD(wParam) == BN_CLICKED) OnClickedUpgrade();
            return TRUE;
        case IDC_UPDATE:
            if (HIWORD(wParam) == BN_CLICKED) OnClickedUpdate();
            return TRUE;
        case IDCANCEL:  // Esc and the close box
        case IDOK: ::EndDialog(m_hWnd, LOWORD(wParam)); return TRUE;
        case dlg::kIdHelp:  // F1: there is no help file
            return TRUE;
        default: return FALSE;
        }
    case WM_HELP: return TRUE;
    case WM_MOVE: PlaceTip(); return FALSE;
    case WM_DESTROY:
        // The tooltips are owned by the dialog and go with it.
        m_balloon = m_hover = nullptr;
        m_progress.Attach(nullptr);
        m_hWnd = nullptr;
        return FALSE;
    default: return FALSE;
    }
}

bool Win32KorvelDlg::DropQueuedInput()
{
    // The mouse and key messages of every window of this thread that queued
    // up while the procedure ran, and the frame's: a click on the close box
    // (or Alt+F4, a posted close) is held, to be asked about once the
    // result shows, while moving the window and the like go through.
    bool closeAsked = false;
    MSG message;
    while (::PeekMessageW(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
        closeAsked = closeAsked || (message.message == WM_SYSKEYDOWN && message.wParam == VK_F4);
    }
    while (::PeekMessageW(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {}
    while (::PeekMessageW(&message, nullptr, WM_NCMOUSEMOVE, WM_NCMBUTTONDBLCLK, PM_REMOVE)) {
        closeAsked = closeAsked || (message.message == WM_NCLBUTTONDOWN && message.wParam == HTCLOSE);
    }
    while (::PeekMessageW(&message, nullptr, WM_CLOSE, WM_CLOSE, PM_REMOVE)) closeAsked = true;
    return closeAsked;
}

bool Win32KorvelDlg::AskToClose(const std::string& question)
{
    return ::MessageBoxW(m_hWnd, Wide(question).c_str(), L"Korvel", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) ==
           IDYES;
}

void Win32KorvelDlg::CloseWindow() { ::PostMessageW(m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0); }

BOOL Win32KorvelDlg::OnInitDialog()
{
    m_progress.Attach(this);

    // The About item at the end of the window menu, when the string is there.
    if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
        wchar_t text[128] = {};
        if (::LoadStringW(m_instance, IDS_ABOUTBOX, text, static_cast<int>(std::size(text))) > 0) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, dlg::kIdmAboutBox, text);
        }
    }
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    CreateTips();
    if (!TipText().empty()) ShowTip(TipText());  // what the start had to say
    return TRUE;                                 // the focus goes to the first control that takes it: 1001
}

void Win32KorvelDlg::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    const Point at = IconPosition(client.right - client.left, client.bottom - client.top, ::GetSystemMetrics(SM_CXICON),
                                  ::GetSystemMetrics(SM_CYICON));
    ::DrawIcon(dc, at.x, at.y, m_hIcon);
    ::EndPaint(m_hWnd, &paint);
}

void Win32KorvelDlg::ShowStatusText(const std::string& text)
{
    if (m_hWnd == nullptr) return;
    if (HWND status = ::GetDlgItem(m_hWnd, IDC_STATUS)) {
        ::SetWindowTextW(status, Wide(text).c_str());
        ::UpdateWindow(status);  // the procedure blocks the thread: paint now
    }
}

void Win32KorvelDlg::ProgressChanged(std::int32_t lower, std::int32_t upper, std::int32_t position)
{
    if (m_hWnd == nullptr) return;
    HWND bar = ::GetDlgItem(m_hWnd, IDC_PROGRESS);
    ::SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
    ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    ::UpdateWindow(bar);
}

namespace {

constexpr UINT_PTR kTipTool = 1;
constexpr int kTipWidth = 420;  // pixels; wider text wraps

TTTOOLINFOW ToolOf(HWND owner, UINT flags, wchar_t* text)
{
    TTTOOLINFOW tool{};
    // The size Windows XP's common controls know as well as later ones.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = flags;
    tool.hwnd = owner;
    tool.uId = kTipTool;
    tool.lpszText = text;
    return tool;
}

HWND CreateTooltip(HWND owner, DWORD style)
{
    // Owned by the dialog and not top-most: it stays with the dialog, never
    // above another application's window.
    HWND tip = ::CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP | style,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    if (tip) ::SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, kTipWidth);
    return tip;
}

}  // namespace

void Win32KorvelDlg::CreateTips()
{
    // Without the tooltips the window works as before, only without saying why.
    m_balloon = CreateTooltip(m_hWnd, TTS_BALLOON);
    if (m_balloon) {
        TTTOOLINFOW tool = ToolOf(m_hWnd, TTF_TRACK | TTF_ABSOLUTE, m_tip.data());
        ::SendMessageW(m_balloon, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    m_hover = CreateTooltip(m_hWnd, 0);
    HWND status = ::GetDlgItem(m_hWnd, IDC_STATUS);
    if (m_hover && status) {
        // A static control lets the mouse through to the dialog: the tool is
        // the status line's rectangle there.
        TTTOOLINFOW tool = ToolOf(m_hWnd, TTF_SUBCLASS, m_tip.data());
        ::GetWindowRect(status, &tool.rect);
        ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&tool.rect), 2);
        ::SendMessageW(m_hover, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        ::SendMessageW(m_hover, TTM_ACTIVATE, FALSE, 0);
    }
}

bool UserInterfaceIsChinese()
{
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ||
           PRIMARYLANGID(::GetUserDefaultLangID()) == LANG_CHINESE;
}

bool Win32KorvelDlg::UserReadsChinese() const { return UserInterfaceIsChinese(); }

void Win32KorvelDlg::ShowTip(const std::string& text)
{
    // Tooltips break lines at CR LF.
    m_tip.clear();
    for (const wchar_t c : Wide(text)) {
        if (c == L'\n') m_tip += L'\r';
        m_tip += c;
    }
    const bool shown = !m_tip.empty();
    for (HWND tip : {m_balloon, m_hover}) {
        if (tip == nullptr) continue;
        TTTOOLINFOW tool = ToolOf(m_hWnd, 0, m_tip.data());
        ::SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // The hover text only where no balloon can show the tip: never both.
    if (m_hover) ::SendMessageW(m_hover, TTM_ACTIVATE, shown && m_balloon == nullptr, 0);
    if (m_balloon) {
        TTTOOLINFOW tool = ToolOf(m_hWnd, 0, nullptr);
        if (shown) PlaceTip();
        ::SendMessageW(m_balloon, TTM_TRACKACTIVATE, shown, reinterpret_cast<LPARAM>(&tool));
        if (shown) {
            // The tooltip control puts itself top-most as it shows: back to
            // just above its dialog.
            ::SetWindowPos(m_balloon, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            ::SetWindowPos(m_balloon, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        } else {
            // Gone at the click, before the procedure blocks the thread.
            ::UpdateWindow(m_hWnd);
        }
    }
}

void Win32KorvelDlg::PlaceTip()
{
    if (m_balloon == nullptr || m_tip.empty()) return;
    HWND status = ::GetDlgItem(m_hWnd, IDC_STATUS);
    RECT rect;
    if (status == nullptr || !::GetWindowRect(status, &rect)) return;
    // The balloon's stem points at the status line, a third of the way in.
    const int x = rect.left + (rect.right - rect.left) / 3;
    ::SendMessageW(m_balloon, TTM_TRACKPOSITION, 0, MAKELPARAM(x, rect.bottom));
}

void Win32KorvelDlg::RunAboutBox()
{
    ::DialogBoxParamW(m_instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), m_hWnd, &AboutProc, 0);
}

void Win32KorvelDlg::DefaultSysCommand(std::uint32_t, std::intptr_t) { m_defaultSysCommand = true; }

void Win32KorvelDlg::ShowFrameworkError(const std::string& message)
{
    ::MessageBoxW(m_hWnd, Wide(message).c_str(), L"Korvel", MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace win32shell
