#include "upgrade/error_text.h"

#include <cstdio>

namespace korvel {

const char* HexErrorText(HRESULT code)
{
    switch (code) {
    case HEX_E_CANNOT_OPEN: return "the file cannot be opened or read";
    case HEX_E_MALFORMED: return "a line is no Intel HEX record";
    case HEX_E_CHECKSUM: return "a record's checksum is wrong";
    case HEX_E_PAST_LINE: return "a record is longer than its line";
    case HEX_E_OUTSIDE: return "data lies outside the image's range";
    case HEX_E_CONFLICT: return "one address is given two values";
    case HEX_E_NO_END: return "there is no end-of-file record";
    case HEX_E_NO_IMAGE: return "no memory image is attached to the reader";
    default: return "unknown error";
    }
}

const char* PortErrorText(HRESULT code)
{
    switch (code) {
    case PORT_E_NO_DEVICE: return "no such device is attached";
    case PORT_E_ACCESS: return "access to the device is denied";
    case PORT_E_BUSY: return "the device's interface is held by another program";
    case PORT_E_GONE: return "the device went away";
    case PORT_E_TIMEOUT: return "the device did not answer in time";
    case PORT_E_IO: return "a transfer failed";
    case PORT_E_NOT_OPEN: return "the port is not open";
    case PORT_E_NO_DRIVER: return "the system offers no USB access (libusb or WinUSB)";
    default: return "unknown error";
    }
}

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string DescribeHexFault(const std::string& fileName, const HexLoadFault& fault)
{
    const std::string text = fault.text.empty() ? HexErrorText(fault.code) : fault.text;
    if (fault.line == 0) return fileName + ": " + text;
    return fileName + " line " + std::to_string(fault.line) + ": " + text;
}

}  // namespace korvel
