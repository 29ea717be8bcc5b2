// The attached 0483:5757 devices as the transport sees them: port, address
// (new with every re-enumeration) and serial number.
#pragma once

#include <string>
#include <vector>

#include "components.h"

namespace cli {

struct Attached {
    std::string port;
    std::string address;
    std::string serial;  // "" when the device has none
    bool operator==(const Attached&) const = default;
};

// The devices attached now, in port order; empty when the transport cannot tell.
std::vector<Attached> ListAttached(IUsbPortControl* control);

// "SN 0042", or "no serial number".
std::string SerialText(const std::string& serial);

}  // namespace cli
