// The two dialog templates, in dialog units, as every backend lays them out.
#pragma once

#include <cstdint>

namespace dlg {

enum class Kind { PushButton, DefaultPushButton, StaticText, StaticIcon, ProgressBar };

struct Control {
    int id;  // -1: a static control without an id
    Kind kind;
    const char* text;
    int x, y, width, height;
    bool sunken;  // the static edge of the status line
};

struct Template {
    int id;
    const char* caption;
    int width, height;
    const Control* controls;
    int count;
};

inline constexpr int kIdUpgradeButton = 1001;
inline constexpr int kIdStatusText = 1002;
inline constexpr int kIdProgress = 1003;
inline constexpr int kIdUpdateButton = 1004;
inline constexpr int kIdOk = 1;
inline constexpr int kIdNone = -1;

inline constexpr Control kMainControls[] = {
    {kIdUpgradeButton, Kind::PushButton, "固件升级", 32, 18, 110, 21, false},
    {kIdStatusText, Kind::StaticText, "信息输出", 25, 58, 256, 12, true},
    {kIdProgress, Kind::ProgressBar, "", 25, 82, 256, 12, false},
    {kIdUpdateButton, Kind::PushButton, "底层升级", 168, 19, 110, 21, false},
};
inline constexpr Template kMainDialog = {102, "固件升级", 309, 116, kMainControls, 4};

inline constexpr Control kAboutControls[] = {
    {kIdNone, Kind::StaticIcon, "", 14, 14, 21, 20, false},
    {kIdNone, Kind::StaticText, "Korvel，1.0 版", 42, 14, 114, 8, false},
    {kIdNone, Kind::StaticText, "STM32 设备软件升级工具", 42, 26, 114, 8, false},
    {kIdOk, Kind::DefaultPushButton, "确定", 113, 41, 50, 14, false},
};
inline constexpr Template kAboutDialog = {100, "关于 Korvel", 170, 62, kAboutControls, 4};

// String 101: the window-menu item that opens the About box, and its command.
inline constexpr char kAboutMenuText[] = "关于 Korvel(&A)...";
inline constexpr std::uint32_t kIdmAboutBox = 0x0010;

// The standard Help command (F1); there is no help file, so it does nothing visible.
inline constexpr std::uint32_t kIdHelp = 0xE146;

// Dialog units to pixels, from the dialog font's average character width and height.
struct Metrics {
    int baseX;  // average character width in pixels
    int baseY;  // character height in pixels
};
// a * b / c (c > 0) rounded to the nearest, halves away from zero, as
// Windows' MulDiv does when it turns dialog units into pixels.
inline int MulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    return static_cast<int>(product >= 0 ? (product + c / 2) / c : (product - c / 2) / c);
}
inline int ToPixelsX(int units, const Metrics& m) { return MulDiv(units, m.baseX, 4); }
inline int ToPixelsY(int units, const Metrics& m) { return MulDiv(units, m.baseY, 8); }

// The tip: a control of the main dialog at runtime, not of its template.
inline constexpr int kIdTip = 1005;

struct Rect {
    int x, y, width, height;
    bool operator==(const Rect&) const = default;
};
struct TipPlace {
    Rect tip;
    int clientHeight;
    bool operator==(const TipPlace&) const = default;
};
// Under the progress bar and exactly as wide as the status line, so it covers
// neither the bar nor anything past the dialog's edge. The template leaves
// room below the bar for one line; a taller tip makes the dialog grow down
// to hold it, and with no tip (height 0) the dialog keeps its height.
inline TipPlace PlaceTip(const Rect& status, const Rect& bar, int templateClientHeight, int tipHeight, int gap)
{
    if (tipHeight <= 0) return {{status.x, bar.y + bar.height, status.width, 0}, templateClientHeight};
    const Rect tip{status.x, bar.y + bar.height + gap, status.width, tipHeight};
    const int needed = tip.y + tip.height + gap;
    return {tip, needed > templateClientHeight ? needed : templateClientHeight};
}

}  // namespace dlg
