// The attached 0483:5757 devices as the transport sees them: port, address
// (new with every re-enumeration) and serial number.
#pragma once

#include <string>
#include <vector>

#include "components.h"

namespace station {

struct Attached {
    std::string port;
    std::string address;
    std::string serial;            // "" when the device has none
    bool serialUnread = false;     // it has one, but it could not be read (yet)
    bool gone = false;             // it came and went since the look before: there once, and gone now
    std::uint64_t appearedAt = 0;  // when it appeared, ms on the steady clock; 0: not known
    // This very appearance as every process of the computer sees it; "": not known.
    std::string born{};
    bool operator==(const Attached&) const = default;
};

// The devices attached now, in port order, with those that came and went
// since the last listing; empty when the transport cannot tell. `listed`
// (where given) gets the transport's answer: anything but S_OK is a look
// that failed (PORT_E_NO_DRIVER on a system without its USB layer), never an
// empty bus.
std::vector<Attached> ListAttached(IUsbPortControl* control, HRESULT* listed = nullptr);

// "SN 0042", or "no serial number".
std::string SerialText(const std::string& serial);
// The same of an attached device, whose serial number may not have been read yet.
std::string SerialText(const Attached& device);

}  // namespace station
