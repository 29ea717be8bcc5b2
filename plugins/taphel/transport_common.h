// What Taphel's USB transports (libusb, WinUSB) share: the order in which
// they try devices, the exact-length read with kept bytes, and texts.
#pragma once

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "com_object.h"
#include "platform/utf8.h"

namespace taphel {

// Copies a text into a caller's buffer of `size` bytes, always NUL-terminated.
inline HRESULT CopyText(const std::string& source, char* text, std::uint32_t size)
{
    if (text == nullptr || size == 0) return E_POINTER;
    const std::size_t n = std::min<std::size_t>(source.size(), size - 1);
    std::memcpy(text, source.data(), n);
    text[n] = '\0';
    return n == source.size() ? S_OK : S_FALSE;
}

// Pinned: that port only. Otherwise the port used last comes first, so that
// a restarted device is found again rather than a neighbour; then port order.
template <typename Candidate>
void OrderCandidates(std::vector<Candidate>& candidates, const std::string& pinned, const std::string& last)
{
    if (!pinned.empty()) {
        std::erase_if(candidates, [&](const Candidate& c) { return c.port != pinned; });
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        const bool aLast = a.port == last;
        const bool bLast = b.port == last;
        if (aLast != bLast) return aLast;
        return a.port < b.port;
    });
}

// Reads exactly `length` bytes of the answer stream: first what was kept,
// then transfers of whole packets (so the device can never overflow the
// buffer) until enough came or the time is up. What arrives beyond `length`,
// or before a time-out, stays kept for the next read. `receive(chunk, size,
// timeoutMs, received)` makes one transfer and returns its error or `ok`.
template <typename Error, typename Receive>
Error ReadExactly(std::vector<std::uint8_t>& kept, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs,
                  std::uint32_t packetSize, Error ok, Error timedOut, Receive receive)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> chunk;
    while (kept.size() < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return timedOut;
        const std::size_t wanted = length - kept.size();
        chunk.resize((wanted + packetSize - 1) / packetSize * packetSize);
        std::size_t received = 0;
        const Error error = receive(chunk.data(), chunk.size(), static_cast<std::uint32_t>(left), received);
        kept.insert(kept.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        if (error != ok && kept.size() < length) return error;
    }
    std::copy_n(kept.begin(), length, buffer);
    kept.erase(kept.begin(), kept.begin() + length);
    return ok;
}

// One attached device as IUsbDeviceIdentity lists it.
struct AttachedDevice {
    std::string port;
    std::string address;        // changes with every re-enumeration
    std::string serial;         // "" when none
    bool serialUnread = false;  // it has one, but it could not be read
    // It came and went since the last listing: heard of, gone before it could be listed.
    bool gone = false;
    // When it appeared, in ms on the system's steady clock; 0: not known.
    std::uint64_t appearedAt = 0;
    // This very appearance, as every process of the computer sees it (its
    // bus address and its device node's birth); "": the system does not tell.
    std::string born{};
};

// Whether a device's serial rules it out as the board we expect: one
// without a serial number is not a board that showed one, nor the other way round.
inline bool OtherBoard(const std::optional<std::string>& expected, const std::string& serial)
{
    return expected && *expected != serial;
}

// What Open says of a board it would not take.
// A field of a ListDevices line: a device's serial number may hold a tab
// or a newline itself, so these and the backslash go as \t, \n, \r, \\.
inline std::string ListField(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string OtherBoardText(const std::string& serial)
{
    std::string text = "the device went away: another board (";
    text.append(serial.empty() ? "no serial number" : "serial ")
        .append(plat::Printable(serial))
        .append(") is on its port");
    return text;
}

// What both transports keep and answer alike: the selected ids, the port
// they follow or are pinned to, the last failure's text, the bytes kept
// between reads; IPortFactory::SelectDevice, IUsbPortControl and
// IUsbDeviceIdentity. A transport supplies AttachedPorts() and
// AttachedDevices(): the matching devices now attached; and AwaitChange(ms)
// for IUsbBusWatch.
template <typename Derived>
class UsbTransportBase
    : public ComObject<Derived, IPortFactory, IPacketPort, IUsbPortControl, IUsbDeviceIdentity, IUsbBusWatch> {
public:
    HRESULT STDMETHODCALLTYPE WaitForChange(std::uint32_t timeoutMs) override
    {
        return Guarded([&] { return static_cast<Derived*>(this)->AwaitChange(timeoutMs); });
    }
    HRESULT STDMETHODCALLTYPE ListDevices(char* text, std::uint32_t size) override
    {
        return Guarded([&] {
            if (const HRESULT refused = static_cast<Derived*>(this)->Unlistable(); refused != S_OK) {
                CopyText("", text, size);
                return refused;
            }
            // A listing that failed is no empty bus: the caller looks again.
            std::optional<std::vector<AttachedDevice>> devices = static_cast<Derived*>(this)->AttachedDevices();
            if (!devices) {
                CopyText("", text, size);
                return PORT_E_IO;
            }
            std::stable_sort(devices->begin(), devices->end(),
                             [](const AttachedDevice& a, const AttachedDevice& b) { return a.port < b.port; });
            std::string list;
            for (const AttachedDevice& d : *devices) {
                list += d.port + "\t" + d.address + "\t" + ListField(d.serial);
                std::string flags;
                for (const auto& [on, flag] :
                     {std::pair{d.serialUnread, std::string("unread")}, std::pair{d.gone, std::string("gone")},
                      std::pair{d.appearedAt != 0, "at=" + std::to_string(d.appearedAt)},
                      std::pair{!d.born.empty(), "born=" + d.born}}) {
                    if (on) flags += (flags.empty() ? "" : ",") + flag;
                }
                if (!flags.empty()) list += "\t" + flags;
                list += "\n";
            }
            return CopyText(list, text, size);
        });
    }
    HRESULT STDMETHODCALLTYPE Serial(char* text, std::uint32_t size) override { return CopyText(m_serial, text, size); }
    HRESULT STDMETHODCALLTYPE ExpectSerial(const char* serial) override
    {
        m_expectedSerial = serial ? std::optional<std::string>(serial) : std::nullopt;
        return S_OK;
    }

    // Records which device to address; it need not be attached yet.
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override
    {
        if (vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF) return E_INVALIDARG;
        m_vendor = vendorId;
        m_product = productId;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LastError(char* text, std::uint32_t size) override
    {
        return CopyText(m_error, text, size);
    }
    HRESULT STDMETHODCALLTYPE PinPort(const char* portPath) override
    {
        m_pinned = portPath ? portPath : "";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PortPath(char* text, std::uint32_t size) override { return CopyText(m_port, text, size); }
    HRESULT STDMETHODCALLTYPE ListPorts(char* text, std::uint32_t size) override
    {
        return Guarded([&] {
            if (const HRESULT refused = static_cast<Derived*>(this)->Unlistable(); refused != S_OK) {
                CopyText("", text, size);
                return refused;
            }
            std::vector<std::string> ports = static_cast<Derived*>(this)->AttachedPorts();
            std::sort(ports.begin(), ports.end());
            ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
            std::string list;
            for (const std::string& port : ports) list += port + "\n";
            return CopyText(list, text, size);
        });
    }
    HRESULT STDMETHODCALLTYPE LastErrorCode(HRESULT* code) override
    {
        if (code == nullptr) return E_POINTER;
        *code = m_code;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenFailure(HRESULT* code, char* text, std::uint32_t size) override
    {
        if (code) *code = m_openCode;
        return text ? CopyText(m_openError, text, size) : S_OK;
    }

protected:
    UsbTransportBase() = default;
    ~UsbTransportBase() = default;

    // Why the transport cannot list devices at all (a system without its
    // USB layer), as a failure Open would give too; S_OK where it can.
    HRESULT Unlistable() { return S_OK; }

    HRESULT Fail(HRESULT code, const char* text)
    {
        m_code = code;
        m_error = text;
        return code;
    }
    void Succeeded()
    {
        m_code = S_OK;
        m_error.clear();
    }
    // Purge's rule, the same on every transport: bytes kept beyond what was
    // read are dropped, and the device is drained only when it may hold an
    // answer nobody read. The protocol is one answer per request, so after a
    // clean exchange nothing can be pending and Purge costs no bus round trip;
    // only an exchange that did not end cleanly (or a fresh connection, or
    // bytes kept beyond what was read) calls for a drain. A time-out calls
    // for none: an answer that comes later is the link's to count off, and
    // dropping it would hide it from the link's count of answers; after any
    // other failed transfer the drain is repeated before every request until
    // it finds something. The transport's Drain()
    // reads what the device already sent, waiting no more than a moment, and
    // says whether it found anything.
    enum class Pending { Nothing, Once, UntilDrained };
    HRESULT DropUnread(bool open)
    {
        if (!m_kept.empty() && m_pending == Pending::Nothing) m_pending = Pending::Once;
        m_kept.clear();
        if (!open || m_pending == Pending::Nothing) return S_OK;
        const bool found = static_cast<Derived*>(this)->Drain();
        if (m_pending == Pending::Once || found) m_pending = Pending::Nothing;
        return S_OK;
    }

    // Every Open ends here: its failure outlives the transfers that follow.
    HRESULT Opened(HRESULT result)
    {
        m_openCode = result < 0 ? result : S_OK;
        m_openError = result < 0 ? m_error : std::string();
        return result;
    }

    std::int32_t m_vendor = -1;
    std::int32_t m_product = -1;
    std::string m_pinned;   // the only port to use, when set
    std::string m_port;     // the port of the current or last connection: the device we follow
    HRESULT m_code = S_OK;  // the last failure and its text
    std::string m_error;
    HRESULT m_openCode = S_OK;  // the last Open's
    std::string m_openError;
    std::vector<std::uint8_t> m_kept;             // received beyond what was read so far
    std::string m_serial;                         // of the current or last connection's device
    std::optional<std::string> m_expectedSerial;  // a device with another serial is not ours
    Pending m_pending = Pending::Nothing;
};

}  // namespace taphel
