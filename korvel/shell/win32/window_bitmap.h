// A window as the screen shows it, saved as a 24-bit BMP (the screenshots
// in the documentation, and what a test looks at).
#pragma once

#include <windows.h>

#include <string>

namespace win32shell {

bool SaveWindowBitmap(HWND window, const std::wstring& path);

}  // namespace win32shell
