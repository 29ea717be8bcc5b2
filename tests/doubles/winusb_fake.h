// What a test in the fake's own process may ask of the fake WinUSB.
#pragma once

#include <string>

namespace winusbfake {

// The handles the fake has handed out and not yet seen closed.
struct Handles {
    int files = 0;     // CreateFileW
    int usb = 0;       // WinUsb_Initialize
    int listings = 0;  // SetupDiGetClassDevsW
    bool operator==(const Handles&) const = default;
};

// Starts over with new devices, as KORVEL_FAKE_WINUSB would configure them.
void Configure(const std::string& config);
Handles Open();

}  // namespace winusbfake
