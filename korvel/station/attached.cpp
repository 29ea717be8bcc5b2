#include "station/attached.h"

#include "platform/utf8.h"

#include <cstdlib>
#include <sstream>

namespace station {

namespace {

// A ListDevices field back as the device gave it (\\, \t, \n, \r).
std::string Unescaped(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char next = field[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

}  // namespace

std::vector<Attached> ListAttached(IUsbPortControl* control, HRESULT* listed)
{
    std::vector<Attached> devices;
    if (listed) *listed = S_OK;
    if (control == nullptr) return devices;
    IUsbDeviceIdentity* identity = nullptr;
    if (control->QueryInterface(IID_IUsbDeviceIdentity, reinterpret_cast<void**>(&identity)) != S_OK ||
        identity == nullptr) {
        // A transport that knows ports only.
        std::string text(16384, '\0');
        const HRESULT answer = control->ListPorts(text.data(), static_cast<std::uint32_t>(text.size()));
        if (listed) *listed = answer;
        std::istringstream lines(text.c_str());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) devices.push_back({line, line, ""});
        }
        return devices;
    }
    // A list cut short would seem to say that the boards beyond it left.
    std::string text(65536, '\0');
    HRESULT answer = identity->ListDevices(text.data(), static_cast<std::uint32_t>(text.size()));
    while (answer == S_FALSE && text.size() < (std::size_t{16} << 20)) {
        text.assign(text.size() * 4, '\0');
        answer = identity->ListDevices(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    if (listed) *listed = answer;
    identity->Release();
    if (answer != S_OK) return devices;
    std::istringstream lines(text.c_str());
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        const auto tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab2 == std::string::npos) continue;
        const auto tab3 = line.find('\t', tab2 + 1);
        Attached device{line.substr(0, tab), line.substr(tab + 1, tab2 - tab - 1),
                        Unescaped(line.substr(tab2 + 1, tab3 == std::string::npos ? tab3 : tab3 - tab2 - 1))};
        if (tab3 != std::string::npos) {
            std::istringstream flags(line.substr(tab3 + 1));
            for (std::string flag; std::getline(flags, flag, ',');) {
                device.serialUnread = device.serialUnread || flag == "unread";
                device.gone = device.gone || flag == "gone";
                if (flag.rfind("at=", 0) == 0) device.appearedAt = std::strtoull(flag.c_str() + 3, nullptr, 10);
                if (flag.rfind("born=", 0) == 0) device.born = flag.substr(5);
            }
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

// The device's own text, escaped: it may hold anything, an escape sequence or a newline too.
std::string SerialText(const std::string& serial)
{
    return serial.empty() ? "no serial number" : "SN " + plat::Printable(serial);
}

std::string SerialText(const Attached& device)
{
    return device.serialUnread ? "serial number unread" : SerialText(device.serial);
}

}  // namespace station
