#include "shell/win32/win32_dialogs.h"

#include <commctrl.h>

#include "platform/language.h"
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
    case WM_DRAWITEM:
        if (wParam == static_cast<WPARAM>(dlg::kIdTip)) {
            DrawTip(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        DestroyTip();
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
    CreateTip();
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

// The dialog whose tip the thread's hooks put away (one main dialog per process).
Win32KorvelDlg* g_tipOwner = nullptr;
HHOOK g_mouseHook = nullptr;
HHOOK g_keyHook = nullptr;

// The tip's text inset from its frame, in pixels.
constexpr int kTipPadding = 4;

RECT ChildRect(HWND dialog, int id)
{
    RECT rect{};
    if (HWND child = ::GetDlgItem(dialog, id)) {
        ::GetWindowRect(child, &rect);
        ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    }
    return rect;
}

dlg::Rect ToRect(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

}  // namespace

LRESULT CALLBACK Win32KorvelDlg::MouseHook(int code, WPARAM wParam, LPARAM lParam)
{
    // Any button pressed in the window (its face, a control, its frame) puts
    // the tip away; the buttons' own clicks then run as they always do.
    if (code == HC_ACTION && g_tipOwner != nullptr && g_tipOwner->m_hWnd != nullptr) {
        const auto* mouse = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
        const HWND dialog = g_tipOwner->m_hWnd;
        const bool press = wParam == WM_LBUTTONDOWN || wParam == WM_RBUTTONDOWN || wParam == WM_MBUTTONDOWN ||
                           wParam == WM_NCLBUTTONDOWN || wParam == WM_NCRBUTTONDOWN;
        if (press && (mouse->hwnd == dialog || ::IsChild(dialog, mouse->hwnd)) && !g_tipOwner->TipText().empty()) {
            g_tipOwner->DismissTip();
        }
    }
    return ::CallNextHookEx(g_mouseHook, code, wParam, lParam);
}

LRESULT CALLBACK Win32KorvelDlg::KeyHook(int code, WPARAM wParam, LPARAM lParam)
{
    // Esc puts a shown tip away and goes no further; without a tip it is the
    // dialog's Cancel, as before. Bit 31 clear: the key goes down.
    if (code == HC_ACTION && wParam == VK_ESCAPE && (lParam & 0x80000000) == 0 && g_tipOwner != nullptr &&
        g_tipOwner->m_hWnd != nullptr && !g_tipOwner->TipText().empty()) {
        const HWND focus = ::GetFocus();
        if (focus == g_tipOwner->m_hWnd || ::IsChild(g_tipOwner->m_hWnd, focus)) {
            g_tipOwner->DismissTip();
            return 1;
        }
    }
    return ::CallNextHookEx(g_keyHook, code, wParam, lParam);
}

void Win32KorvelDlg::CreateTip()
{
    const RECT client = [&] {
        RECT r{};
        ::GetClientRect(m_hWnd, &r);
        return r;
    }();
    m_templateClientHeight = client.bottom - client.top;
    // A part of the dialog, drawn as the system's tooltips are: it never
    // stands above another application and goes with the dialog.
    m_tipControl = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | SS_OWNERDRAW | SS_NOPREFIX, 0, 0, 0, 0, m_hWnd,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(dlg::kIdTip)), m_instance, nullptr);
    if (m_tipControl) {
        ::SendMessageW(m_tipControl, WM_SETFONT, ::SendMessageW(m_hWnd, WM_GETFONT, 0, 0), FALSE);
    }
    g_tipOwner = this;
    const DWORD thread = ::GetCurrentThreadId();
    g_mouseHook = ::SetWindowsHookExW(WH_MOUSE, &MouseHook, nullptr, thread);
    g_keyHook = ::SetWindowsHookExW(WH_KEYBOARD, &KeyHook, nullptr, thread);
}

void Win32KorvelDlg::DestroyTip()
{
    if (g_mouseHook) ::UnhookWindowsHookEx(g_mouseHook);
    if (g_keyHook) ::UnhookWindowsHookEx(g_keyHook);
    g_mouseHook = g_keyHook = nullptr;
    g_tipOwner = nullptr;
    m_tipControl = nullptr;  // a child: it goes with the dialog
}

void Win32KorvelDlg::DrawTip(const DRAWITEMSTRUCT& item)
{
    RECT rect = item.rcItem;
    ::FillRect(item.hDC, &rect, ::GetSysColorBrush(COLOR_INFOBK));
    ::FrameRect(item.hDC, &rect, ::GetSysColorBrush(COLOR_INFOTEXT));
    ::InflateRect(&rect, -kTipPadding, -kTipPadding);
    HGDIOBJ font = ::SelectObject(item.hDC, reinterpret_cast<HGDIOBJ>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0)));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, ::GetSysColor(COLOR_INFOTEXT));
    ::DrawTextW(item.hDC, m_tip.c_str(), static_cast<int>(m_tip.size()), &rect,
                DT_LEFT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
    ::SelectObject(item.hDC, font);
}

bool UserInterfaceIsChinese() { return plat::UserReadsChinese(); }

bool Win32KorvelDlg::UserReadsChinese() const { return UserInterfaceIsChinese(); }

void Win32KorvelDlg::ShowTip(const std::string& text)
{
    m_tip.clear();
    for (const wchar_t c : Wide(text)) {
        if (c == L'\n') m_tip += L'\r';
        m_tip += c;
    }
    if (m_tipControl == nullptr) return;
    // The text is the control's too: what reads the window reads the tip.
    ::SetWindowTextW(m_tipControl, m_tip.c_str());
    PlaceTip();
    ::ShowWindow(m_tipControl, m_tip.empty() ? SW_HIDE : SW_SHOWNA);
    // Gone at the click, before the procedure blocks the thread; shown at once.
    ::InvalidateRect(m_tipControl, nullptr, TRUE);
    ::UpdateWindow(m_hWnd);
}

void Win32KorvelDlg::PlaceTip()
{
    if (m_tipControl == nullptr) return;
    const RECT status = ChildRect(m_hWnd, IDC_STATUS);
    const RECT bar = ChildRect(m_hWnd, IDC_PROGRESS);
    int height = 0;
    if (!m_tip.empty()) {
        // As tall as the text needs at the status line's width.
        RECT text{0, 0, (status.right - status.left) - 2 * kTipPadding, 0};
        HDC dc = ::GetDC(m_tipControl);
        HGDIOBJ font = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0)));
        ::DrawTextW(dc, m_tip.c_str(), static_cast<int>(m_tip.size()), &text,
                    DT_LEFT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_CALCRECT);
        ::SelectObject(dc, font);
        ::ReleaseDC(m_tipControl, dc);
        height = (text.bottom - text.top) + 2 * kTipPadding;
    }
    RECT units{0, 0, 1, 4};  // the gap: 4 dialog units down
    ::MapDialogRect(m_hWnd, &units);
    const dlg::TipPlace place =
        dlg::PlaceTip(ToRect(status), ToRect(bar), m_templateClientHeight, height, units.bottom);
    // The dialog's frame grows or shrinks by what its client area must.
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    const int grow = place.clientHeight - (client.bottom - client.top);
    if (grow != 0) {
        RECT frame{};
        ::GetWindowRect(m_hWnd, &frame);
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + grow,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ::SetWindowPos(m_tipControl, nullptr, place.tip.x, place.tip.y, place.tip.width, place.tip.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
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
