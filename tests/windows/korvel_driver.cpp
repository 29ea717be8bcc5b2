// Drives Korvel.exe the way an operator would, from another process:
//   korvel_driver <directory of Korvel.exe> full|nostrell|tips|cases [screenshot.bmp]
// full:     Strell and the WinUSB test Taphel (the transport over a fake WinUSB
//           with the device model behind it) beside the program; both buttons
//           run to success, the About box opens and closes.
// nostrell: no Strell; the window opens anyway and a click ends in "升级失败".
// tips:     Strell and the test Taphel, the device refusing block 2: a table
//           of failures, each read back from the tip beside the status line.
// cases:    the device behaviours korvel-cli meets on both transports (and a
//           device another program holds), one Korvel.exe each: the status
//           line, or the tip with the outcome table's reason and next step.
// Checks every control of template 102 and of the About box, and the exit code.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "shell/win32/window_bitmap.h"
#include "test_files.h"
#include "transport_cases.h"

namespace fs = std::filesystem;

namespace {

int g_failures = 0;
int g_templateClientHeight = 0;  // the main dialog's, before any tip

void Check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

std::string Utf8(const std::wstring& wide)
{
    if (wide.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

std::wstring Text(HWND window)
{
    wchar_t buffer[256] = {};
    ::GetWindowTextW(window, buffer, 256);
    return buffer;
}

std::wstring ClassOf(HWND window)
{
    wchar_t buffer[64] = {};
    ::GetClassNameW(window, buffer, 64);
    return buffer;
}

struct Find {
    DWORD process;
    const wchar_t* caption;
    HWND found = nullptr;
};

// EnumWindows calls back with the system's convention (stdcall on 32-bit x86),
// which a lambda's conversion does not give: a function of its own does.
BOOL CALLBACK FindWindowOf(HWND window, LPARAM data)
{
    auto& f = *reinterpret_cast<Find*>(data);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == f.process && ::IsWindowVisible(window) && Text(window) == f.caption) {
        f.found = window;
        return FALSE;
    }
    return TRUE;
}

HWND WaitForWindow(DWORD process, const wchar_t* caption, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        Find find{process, caption, nullptr};
        ::EnumWindows(&FindWindowOf, reinterpret_cast<LPARAM>(&find));
        if (find.found) return find.found;
        ::Sleep(50);
    }
    return nullptr;
}

struct Expected {
    int id;
    const wchar_t* className;
    const wchar_t* text;
    int x, y, w, h;  // dialog units
    DWORD style;     // bits that must be set
    DWORD exStyle;
};

// Dialog units to pixels as the dialog manager computes them from the
// dialog's font ("MS Shell Dlg", 9 points): MapDialogRect does not work
// across processes.
RECT ToPixels(HWND dialog, const RECT& units)
{
    HDC dc = ::GetDC(dialog);
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(dialog, WM_GETFONT, 0, 0));
    HFONT made = nullptr;
    if (font == nullptr) {
        made = ::CreateFontW(-::MulDiv(9, ::GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Shell Dlg");
        font = made;
    }
    HGDIOBJ old = ::SelectObject(dc, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &size);
    ::SelectObject(dc, old);
    if (made) ::DeleteObject(made);
    ::ReleaseDC(dialog, dc);
    const int baseX = (size.cx / 26 + 1) / 2;
    const int baseY = metrics.tmHeight;
    // As the dialog manager places a control: its origin, then its size, each converted on its own.
    const int left = ::MulDiv(units.left, baseX, 4);
    const int top = ::MulDiv(units.top, baseY, 8);
    return {left, top, left + ::MulDiv(units.right - units.left, baseX, 4),
            top + ::MulDiv(units.bottom - units.top, baseY, 8)};
}

// Each control: class, text, styles, and its rectangle against the template's dialog units.
void CheckControl(HWND dialog, HWND control, const Expected& e)
{
    const std::string name = "control " + std::to_string(e.id) + " \"" + (e.text ? Utf8(e.text) : "") + "\"";
    if (!control) {
        Check(false, name + " exists");
        return;
    }
    Check(ClassOf(control) == e.className, name + " is a " + Utf8(e.className));
    if (e.text) Check(Text(control) == e.text, name + " text");
    const DWORD style = static_cast<DWORD>(::GetWindowLongW(control, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(::GetWindowLongW(control, GWL_EXSTYLE));
    // (The template's own styles are checked from the resource: a progress bar
    // draws its border itself and drops WS_BORDER from the live window.)
    Check((style & e.style) == e.style && (style & WS_VISIBLE), name + " styles");
    Check((exStyle & e.exStyle) == e.exStyle, name + " extended styles");
    const RECT expected = ToPixels(dialog, {e.x, e.y, e.x + e.w, e.y + e.h});
    RECT actual;
    ::GetWindowRect(control, &actual);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
    // An icon control takes the size of its icon: only its place is the template's.
    if (style & SS_ICON && ClassOf(control) == L"Static") {
        actual.right = actual.left + (expected.right - expected.left);
        actual.bottom = actual.top + (expected.bottom - expected.top);
    }
    Check(::EqualRect(&expected, &actual),
          name + " rectangle (" + std::to_string(actual.left) + "," + std::to_string(actual.top) + "," +
              std::to_string(actual.right) + "," + std::to_string(actual.bottom) + " against " +
              std::to_string(expected.left) + "," + std::to_string(expected.top) + "," +
              std::to_string(expected.right) + "," + std::to_string(expected.bottom) + ")");
}

// The dialog template as it stands in the program's resources.
struct TemplateItem {
    DWORD style, exStyle;
    int id;
};
struct DialogTemplate {
    DWORD style = 0, exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption, font;
    int pointSize = 0, weight = 0, italic = 0, charset = 0;
    std::vector<TemplateItem> items;
};

DialogTemplate ReadTemplate(const fs::path& program, int id)
{
    DialogTemplate t;
    HMODULE module = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found =
        module ? ::FindResourceW(module, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_DIALOG)) : nullptr;
    const auto* p = found ? static_cast<const BYTE*>(::LockResource(::LoadResource(module, found))) : nullptr;
    if (p == nullptr || *reinterpret_cast<const WORD*>(p + 2) != 0xFFFF) return t;  // not a DIALOGEX
    auto word = [&] {
        WORD v;
        std::memcpy(&v, p, 2);
        p += 2;
        return v;
    };
    auto dword = [&] {
        DWORD v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };
    auto text = [&] {
        std::wstring v;
        for (WORD c = word(); c != 0; c = word()) v += static_cast<wchar_t>(c);
        return v;
    };
    auto nameOrOrdinal = [&] {
        if (*reinterpret_cast<const WORD*>(p) == 0xFFFF) {
            p += 2;
            return std::wstring(L"#") + std::to_wstring(word());
        }
        return text();
    };
    word(), word(), dword();  // version, signature, help id
    t.exStyle = dword();
    t.style = dword();
    const WORD count = word();
    t.x = static_cast<short>(word()), t.y = static_cast<short>(word());
    t.cx = static_cast<short>(word()), t.cy = static_cast<short>(word());
    nameOrOrdinal(), nameOrOrdinal();  // menu, class
    t.caption = text();
    if (t.style & DS_SETFONT) {
        t.pointSize = word(), t.weight = word();
        t.italic = *p++, t.charset = *p++;
        t.font = text();
    }
    for (WORD i = 0; i < count; ++i) {
        p = reinterpret_cast<const BYTE*>((reinterpret_cast<std::uintptr_t>(p) + 3) & ~std::uintptr_t{3});
        TemplateItem item{};
        dword();  // help id
        item.exStyle = dword();
        item.style = dword();
        word(), word(), word(), word();  // the rectangle, checked on the live controls
        item.id = static_cast<int>(static_cast<LONG>(dword()));
        nameOrOrdinal(), nameOrOrdinal();  // class, text
        p += word();                       // creation data
        t.items.push_back(item);
    }
    ::FreeLibrary(module);
    return t;
}

void CheckTemplates(const fs::path& program)
{
    const DialogTemplate main = ReadTemplate(program, 102);
    const DWORD mainStyle =
        DS_SETFONT | DS_MODALFRAME | DS_3DLOOK | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
    Check((main.style & mainStyle) == mainStyle && !(main.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)),
          "template 102: pop-up, visible, caption, system menu, modal frame, 3-D, shell font, fixed");
    Check(main.exStyle == WS_EX_APPWINDOW, "template 102: application window");
    Check(main.cx == 309 && main.cy == 116 && main.caption == L"固件升级", "template 102: 309 x 116, 固件升级");
    Check(main.font == L"MS Shell Dlg" && main.pointSize == 9 && main.weight == 400 && main.italic == 0 &&
              main.charset == 1,
          "template 102: MS Shell Dlg, 9 points, normal, upright, default character set");
    const bool itemsOk = main.items.size() == 4 && main.items[0].id == 1001 && main.items[1].id == 1002 &&
                         main.items[2].id == 1003 && main.items[3].id == 1004 && (main.items[0].style & WS_TABSTOP) &&
                         (main.items[3].style & WS_TABSTOP) && (main.items[1].style & WS_GROUP) &&
                         main.items[1].exStyle == WS_EX_STATICEDGE && (main.items[2].style & WS_BORDER) &&
                         !(main.items[2].style & (PBS_SMOOTH | PBS_VERTICAL));
    Check(itemsOk, "template 102: 1001, 1002, 1003, 1004 in order with their styles");

    const DialogTemplate about = ReadTemplate(program, 100);
    Check((about.style & (DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU)) ==
                  (DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU) &&
              !(about.style & WS_VISIBLE),
          "template 100: pop-up, caption, system menu, modal frame, not visible by style");
    Check(about.cx == 170 && about.cy == 62 && about.caption == L"关于 Korvel" && about.font == L"MS Shell Dlg",
          "template 100: 170 x 62, 关于 Korvel, the same font");
    Check(about.items.size() == 4 && (about.items[1].style & SS_NOPREFIX) && about.items[3].id == IDOK &&
              (about.items[3].style & BS_DEFPUSHBUTTON),
          "template 100: icon, two texts (the first without & processing), the default OK button");
}

// The tip the window shows under its bar: control 1005's text while it is
// visible ("" when none shows), and where it stands. WM_GETTEXT crosses processes.
struct TipSearch {
    std::string text;
    bool shown = false;
    RECT rect{};    // in the dialog's client area
    RECT client{};  // the dialog's client area then
};

TipSearch ShownTip(HWND dialog)
{
    TipSearch search;
    HWND tip = ::GetDlgItem(dialog, 1005);
    if (tip == nullptr || !::IsWindowVisible(tip)) return search;
    wchar_t text[2048] = {};
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutW(tip, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 5000, &copied);
    search.text = Utf8(text);
    search.shown = true;
    ::GetWindowRect(tip, &search.rect);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&search.rect), 2);
    ::GetClientRect(dialog, &search.client);
    return search;
}

RECT ClientRectOf(HWND dialog, int id)
{
    RECT rect{};
    ::GetWindowRect(::GetDlgItem(dialog, id), &rect);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The tip's own place: under the bar, exactly as wide as the status line, all
// of it inside the dialog.
void CheckTipPlace(HWND dialog, const TipSearch& tip, const std::string& name)
{
    const RECT status = ClientRectOf(dialog, 1002);
    const RECT bar = ClientRectOf(dialog, 1003);
    Check(tip.rect.top >= bar.bottom, name + ": the tip is clear of the bar");
    Check(tip.rect.left == status.left && tip.rect.right == status.right,
          name + ": the tip is as wide as the status line, no wider");
    Check(tip.rect.bottom <= tip.client.bottom && tip.rect.right <= tip.client.right,
          name + ": the tip lies inside the dialog");
}

// Failures a technician meets, one click each: the status line keeps its
// fixed text, the tip says why and what next.
void CheckTips(HWND dialog, const fs::path& dir)
{
    HWND status = ::GetDlgItem(dialog, 1002);
    // The folder as the window sees it: the driver started it there.
    wchar_t full[MAX_PATH] = {};
    ::GetFullPathNameW(dir.c_str(), MAX_PATH, full, nullptr);
    std::wstring folderWide = full;
    if (folderWide.size() > 3 && (folderWide.back() == L'\\' || folderWide.back() == L'/')) folderWide.pop_back();
    const std::string folder = Utf8(folderWide);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int button;
        const wchar_t* status;
        std::vector<std::string> tip;
        bool frames = false;  // the procedure reaches the device
    };
    const Case cases[] = {
        {"no STM32.fw",
         [&] { fs::remove(dir / "STM32.fw"); },
         1001,
         L"程序文件丢失,请联系设备厂商",
         {"Why: there is no package file (searched for STM32.fw in " + folder + ").", "Next: put STM32.fw"}},
        {"a bad checksum on line 2",
         [&] { testfiles::Write(dir / "JTAG.hex", std::string(":020000040801F1\n:0100000000FE\n:00000001FF\n")); },
         1004,
         L"JTAG.hex文件读取失败",
         {"JTAG.hex line 2: ", "Next: ask the device's maker for a new copy of JTAG.hex."}},
        {"block 2 refused",
         [&] { testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700))); },
         1001,
         L"升级失败",
         {"Why: the device did not acknowledge a block (block 2 at 0x08000100: status 0xEE; 256 bytes written).",
          "Next: try again"},
         true},
    };
    // The fake device notes, at each ping, how many tooltips the window shows.
    const fs::path tipsLog = dir / "tips.log";
    std::size_t tipsRead = 0;
    for (const Case& c : cases) {
        c.prepare();
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW(::GetDlgItem(dialog, c.button), BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
        Check(Text(status) == c.status, std::string(c.name) + ": the status line says " + Utf8(c.status));
        const TipSearch shown = ShownTip(dialog);
        const std::string& tip = shown.text;
        Check(shown.shown, std::string(c.name) + ": the tip shows");
        CheckTipPlace(dialog, shown, c.name);
        if (c.frames) {
            // The last click's tip went at this click, before its procedure's first frame.
            std::ifstream in(tipsLog);
            std::vector<std::string> pings;
            for (std::string line; std::getline(in, line);) pings.push_back(line);
            bool hidden = pings.size() > tipsRead;
            for (std::size_t k = tipsRead; k < pings.size(); ++k) hidden = hidden && pings[k] == "0";
            tipsRead = pings.size();
            Check(hidden, std::string(c.name) + ": no tip shows while the procedure talks to the device");
        }
        for (const std::string& part : c.tip) {
            Check(tip.find(part) != std::string::npos,
                  std::string(c.name) + ": the tip says \"" + part + "\" in \"" + tip + "\"");
        }
    }
}

// Real input, as a hand gives it: the thread's hooks see what the system
// delivers, not what another program posts.
void ClickAt(HWND dialog, int x, int y)
{
    POINT at{x, y};
    ::ClientToScreen(dialog, &at);
    ::SetForegroundWindow(dialog);
    ::SetCursorPos(at.x, at.y);
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(2, input, sizeof(INPUT));
}

void PressEscape(HWND dialog)
{
    ::SetForegroundWindow(dialog);
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = VK_ESCAPE;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ::SendInput(2, input, sizeof(INPUT));
}

bool TipGoneWithin(HWND dialog, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (!ShownTip(dialog).shown) return true;
        ::Sleep(50);
    }
    return !ShownTip(dialog).shown;
}

// A click anywhere in the window or Esc puts the tip away, and the dialog
// is back at its template's height; the result stays on the status line.
void CheckTipGoes(HWND dialog, const fs::path& dir)
{
    std::error_code gone;
    fs::remove(dir / "STM32.fw", gone);  // each click fails at once
    HWND status = ::GetDlgItem(dialog, 1002);
    const RECT bar = ClientRectOf(dialog, 1003);
    RECT client{};
    DWORD_PTR ignored = 0;
    const struct {
        const char* name;
        std::function<void()> put;
    } ways[] = {
        {"a click on the dialog's face", [&] { ClickAt(dialog, 4, 4); }},
        {"a click on the status line",
         [&] { ClickAt(dialog, ClientRectOf(dialog, 1002).left + 5, ClientRectOf(dialog, 1002).top + 4); }},
        {"a click on the bar", [&] { ClickAt(dialog, bar.left + 5, bar.top + 4); }},
        {"Esc", [&] { PressEscape(dialog); }},
    };
    for (const auto& way : ways) {
        ::SendMessageTimeoutW(::GetDlgItem(dialog, 1001), BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
        const TipSearch shown = ShownTip(dialog);
        Check(shown.shown, std::string(way.name) + ": a failure shows its tip first");
        CheckTipPlace(dialog, shown, way.name);
        way.put();
        Check(TipGoneWithin(dialog, 5000), std::string(way.name) + " puts the tip away");
        ::GetClientRect(dialog, &client);
        Check(client.bottom == g_templateClientHeight,
              std::string(way.name) + ": the dialog is back at its template's height");
        Check(::IsWindowVisible(dialog) && Text(status) == L"程序文件丢失,请联系设备厂商",
              std::string(way.name) + ": the window stays, with its result");
    }
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700)));
}

// The text of a message box's question (its static control 0xFFFF).
std::wstring QuestionOf(HWND box)
{
    HWND text = ::GetDlgItem(box, 0xFFFF);
    wchar_t buffer[2048] = {};
    if (text) ::GetWindowTextW(text, buffer, 2048);
    return buffer;
}

// A close asked for during a whole upgrade (the device refused its block 2
// once, in the cases above; it takes this one): the result is on the screen
// when the window asks, the question carries it, and Yes closes the window.
void CheckCloseDuringRun(HWND dialog, DWORD process, const fs::path&)
{
    // Both posted: the click comes out of the queue first, and the close
    // waits there while the run holds the thread.
    ::PostMessageW(::GetDlgItem(dialog, 1001), BM_CLICK, 0, 0);
    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    HWND box = WaitForWindow(process, L"Korvel", 60);
    Check(box != nullptr, "a close during the run is asked about once it ends");
    if (box == nullptr) return;
    Check(::IsWindowVisible(dialog), "the window did not vanish with the run's end");
    Check(Text(::GetDlgItem(dialog, 1002)) == L"升级成功", "the result is on the screen when asked");
    const std::string question = Utf8(QuestionOf(box));
    Check(question.find("升级成功") != std::string::npos, "the question carries the result: \"" + question + "\"");
    ::PostMessageW(box, WM_COMMAND, IDYES, 0);
    for (int i = 0; i < 100 && ::IsWindow(dialog); ++i) ::Sleep(50);
    Check(!::IsWindow(dialog), "Yes closes the window");
}

}  // namespace

// One Korvel.exe in `dir` on a device configured by `fake`: the text of its
// status line after one click of `button`, and the tip then ("" for none).
struct Clicked {
    bool opened = false;
    std::string status;
    std::string tip;
};

Clicked ClickOnce(const fs::path& dir, const std::string& fake, int button)
{
    ::SetEnvironmentVariableA("KORVEL_FAKE_WINUSB", fake.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + (dir / L"Korvel.exe").wstring() + L"\"";
    Clicked clicked;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &startup,
                          &process)) {
        return clicked;
    }
    if (HWND dialog = WaitForWindow(process.dwProcessId, L"固件升级", 90)) {
        clicked.opened = true;
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW(::GetDlgItem(dialog, button), BM_CLICK, 0, 0, SMTO_NORMAL, 120000, &ignored);
        clicked.status = Utf8(Text(::GetDlgItem(dialog, 1002)));
        clicked.tip = ShownTip(dialog).text;
        ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return clicked;
}

// The window against the table korvel-cli's tests share: the same outcome in
// the same words as the command line's last line.
void CheckCases(const fs::path& dir)
{
    std::vector<transportcases::Case> cases(std::begin(transportcases::kCases), std::end(transportcases::kCases));
    cases.push_back({"another program holds the device", "loader", "deny-open", "firmware", 69, "", "device-busy"});
    // A system without WinUSB (XP before its driver package): the window says what is missing.
    cases.push_back({"no WinUSB on this system", "loader", "no-winusb", "firmware", 69, "", "winusb-missing"});
    for (const transportcases::Case& c : cases) {
        transportcases::WriteInputs(dir, c);
        const bool firmware = std::string(c.procedure) == "firmware";
        const Clicked clicked = ClickOnce(dir, std::string("mode=") + c.mode + ";" + c.faults, firmware ? 1001 : 1004);
        const std::string name = c.name;
        Check(clicked.opened, name + ": the window opens");
        const korvel::OutcomeRow* row = korvel::RowNamed(c.outcome);
        if (row == nullptr) {
            Check(false, name + ": no outcome named " + c.outcome);
        } else if (row->outcome == korvel::Outcome::Success) {
            Check(clicked.status == c.says && clicked.tip.empty(),
                  name + ": " + c.says + " and no tip, not " + clicked.status + " \"" + clicked.tip + "\"");
        } else {
            Check(clicked.tip.find(std::string("Why: ") + row->reasonEn) != std::string::npos &&
                      clicked.tip.find(std::string("Next: ") + row->nextEn) != std::string::npos,
                  name + ": the tip says " + c.outcome + "'s reason and next step: \"" + clicked.tip + "\"");
        }
    }
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: korvel_driver <directory> full|nostrell|tips|cases [screenshot.bmp]\n");
        return 64;
    }
    const fs::path dir = argv[1];
    const bool full = std::wstring(argv[2]) == L"full";
    const bool tips = std::wstring(argv[2]) == L"tips";
    if (std::wstring(argv[2]) == L"cases") {
        CheckCases(dir);
        std::printf("%d failure(s)\n", g_failures);
        return g_failures == 0 ? 0 : 1;
    }
    CheckTemplates(dir / L"Korvel.exe");
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700)));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(500)));

    // The fake device keeps its wire log in state\, read once Korvel.exe has ended.
    const fs::path state = dir / L"state";
    std::error_code ignoredError;
    fs::remove_all(state, ignoredError);
    if (full) ::SetEnvironmentVariableW(L"KORVEL_FAKE_WINUSB", (L"mode=loader;state=" + state.wstring()).c_str());
    if (tips) {
        std::error_code gone;
        fs::remove(dir / L"tips.log", gone);
        ::SetEnvironmentVariableW(L"KORVEL_FAKE_WINUSB",
                                  (L"mode=loader;block-refuse=2;tips-log=" + (dir / L"tips.log").wstring()).c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + (dir / L"Korvel.exe").wstring() + L"\"";
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &startup,
                          &process)) {
        std::fprintf(stderr, "cannot start Korvel.exe\n");
        return 1;
    }
    HWND dialog = WaitForWindow(process.dwProcessId, L"固件升级", 90);
    Check(dialog != nullptr, "the main window opens");
    if (dialog) {
        RECT client{};
        ::GetClientRect(dialog, &client);
        g_templateClientHeight = client.bottom;
        const DWORD style = static_cast<DWORD>(::GetWindowLongW(dialog, GWL_STYLE));
        const DWORD exStyle = static_cast<DWORD>(::GetWindowLongW(dialog, GWL_EXSTYLE));
        Check(ClassOf(dialog) == L"#32770", "it is a dialog");
        Check((style & (WS_CAPTION | WS_SYSMENU | WS_POPUP)) == (WS_CAPTION | WS_SYSMENU | WS_POPUP) &&
                  !(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)),
              "caption and system menu, no minimise, maximise or sizing");
        Check(exStyle & WS_EX_APPWINDOW, "its own taskbar button");
        // clang-format off
        const Expected controls[] = {
            {1001, L"Button", L"固件升级", 32, 18, 110, 21, WS_TABSTOP, 0},
            {1002, L"Static", L"信息输出", 25, 58, 256, 12, WS_GROUP, WS_EX_STATICEDGE},
            {1003, L"msctls_progress32", L"", 25, 82, 256, 12, 0, 0},
            {1004, L"Button", L"底层升级", 168, 19, 110, 21, WS_TABSTOP, 0},
        };
        // clang-format on
        for (const auto& c : controls) CheckControl(dialog, ::GetDlgItem(dialog, c.id), c);
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        ::GetGUIThreadInfo(process.dwThreadId, &gui);
        Check(gui.hwndFocus == ::GetDlgItem(dialog, 1001), "the focus is on 1001");
        // The window menu's About item: its text is string 101 (the menu itself is
        // out of reach from another process here); WM_SYSCOMMAND 0x0010 is tried below.
        HMODULE resources = ::LoadLibraryExW((dir / L"Korvel.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        wchar_t item[64] = {};
        ::LoadStringW(resources, 101, item, 64);
        Check(std::wstring(item) == L"关于 Korvel(&A)...", "string 101 is the About item's text");
        if (resources) ::FreeLibrary(resources);
        if (argc > 3) win32shell::SaveWindowBitmap(dialog, argv[3]);

        HWND status = ::GetDlgItem(dialog, 1002);
        HWND bar = ::GetDlgItem(dialog, 1003);
        DWORD_PTR ignored = 0;
        if (tips) {
            CheckTips(dialog, dir);
            CheckTipGoes(dialog, dir);
            CheckCloseDuringRun(dialog, process.dwProcessId, dir);
        } else if (full) {
            // The device starts in its loader: the upgrade needs no reset, the update makes one.
            ::SendMessageTimeoutW(::GetDlgItem(dialog, 1001), BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
            Check(Text(status) == L"升级成功", "the firmware upgrade succeeds: " + Utf8(Text(status)));
            Check(::SendMessageW(bar, PBM_GETRANGE, FALSE, 0) == 700, "the bar's range is the image length");
            Check(::SendMessageW(bar, PBM_GETPOS, 0, 0) == 0, "the bar is at 0 after the finish");
            ::Sleep(1000);  // the device restarts into its firmware, as it would for an operator
            ::SendMessageTimeoutW(::GetDlgItem(dialog, 1004), BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
            Check(Text(status) == L"更新调试模块成功", "the debug-module update succeeds: " + Utf8(Text(status)));
            Check(::SendMessageW(bar, PBM_GETPOS, 0, 0) == 0, "the bar is back at 0");
            Check(::IsWindowEnabled(::GetDlgItem(dialog, 1001)) && ::IsWindowEnabled(::GetDlgItem(dialog, 1004)),
                  "the buttons stay enabled");

            ::PostMessageW(dialog, WM_SYSCOMMAND, 0x0010, 0);
            HWND about = WaitForWindow(process.dwProcessId, L"关于 Korvel", 10);
            Check(about != nullptr, "WM_SYSCOMMAND 0x0010 opens the About box");
            if (about) {
                HWND icon = ::GetWindow(about, GW_CHILD);
                HWND first = ::GetWindow(icon, GW_HWNDNEXT);
                HWND second = ::GetWindow(first, GW_HWNDNEXT);
                CheckControl(about, icon, {-1, L"Static", nullptr, 14, 14, 21, 20, SS_ICON, 0});
                CheckControl(about, first, {-1, L"Static", L"Korvel，1.0 版", 42, 14, 114, 8, SS_NOPREFIX, 0});
                CheckControl(about, second, {-1, L"Static", L"STM32 设备软件升级工具", 42, 26, 114, 8, 0, 0});
                CheckControl(about, ::GetDlgItem(about, IDOK),
                             {IDOK, L"Button", L"确定", 113, 41, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0});
                ::PostMessageW(::GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
                for (int i = 0; i < 100 && ::IsWindow(about); ++i) ::Sleep(50);
                Check(!::IsWindow(about), "OK closes the About box");
                Check(Text(status) == L"更新调试模块成功", "the main window is unchanged");
            }

            // Three impatient clicks: the first runs the update, the two that
            // queue up while it blocks the thread are dropped when it ends.
            ::Sleep(1000);
            HWND update = ::GetDlgItem(dialog, 1004);
            for (int i = 0; i < 3; ++i) {
                ::PostMessageW(update, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
                ::PostMessageW(update, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
            }
            // Settled: the success text, unchanged for three seconds (a second
            // run would show its own texts within them).
            int steady = 0;
            for (int i = 0; i < 600 && steady < 60; ++i) {
                ::Sleep(50);
                steady = Text(status) == L"更新调试模块成功" ? steady + 1 : 0;
            }
            Check(steady >= 60, "the update ends in 更新调试模块成功 and nothing follows: " + Utf8(Text(status)));
        } else {
            ::SendMessageTimeoutW(::GetDlgItem(dialog, 1001), BM_CLICK, 0, 0, SMTO_NORMAL, 60000, &ignored);
            Check(Text(status) == L"升级失败", "without Strell a click ends in 升级失败: " + Utf8(Text(status)));
            const std::string tip = ShownTip(dialog).text;
            Check(tip.find("Why: no component manager (Strell) is loaded.") != std::string::npos &&
                      tip.find("Next: reinstall Korvel") != std::string::npos,
                  "the tip says why and what next: \"" + tip + "\"");
        }
        ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    const bool ended = ::WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    Check(ended && code == 0, "closing the window ends Korvel.exe with exit code 0");
    if (full) {
        // One reset into the loader per debug-module update: the click in the
        // checks above and the first of the three impatient ones.
        std::ifstream wire(state / L"wire.log");
        int resets = 0;
        for (std::string line; std::getline(wire, line);) {
            if (line.rfind("> 09 00 05 52 53 54 2d 4c", 0) == 0) ++resets;
        }
        Check(resets == 2, "two debug-module updates reached the device, not " + std::to_string(resets));
    }
    if (!ended) ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
