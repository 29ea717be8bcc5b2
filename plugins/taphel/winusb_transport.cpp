/*
 * Finds a USB device by vendor and product id, opens it through WinUSB and carries bytes over its
 * two bulk pipes. Open keeps a handle that still answers; otherwise it drops it, lists the
 * attached devices and tries them in order until one opens or fails for a reason other than being
 * gone. Read and Write need that open handle and return PORT_E_NOT_OPEN without it, except for a
 * read of zero bytes. Transfer errors become port results in one place, which also marks in
 * m_pending that stale input must be drained. SetupAPI and WinUSB are reached only through the
 * m_api table, which may be null.
 */
#include "winusb_transport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "taphel_classes.h"
#include "transport_common.h"
#include "winusb_api.h"

namespace taphel {

namespace {

// ERROR_NO_SUCH_DEVICE, which not every mingw-w64 header names.
constexpr DWORD kNoSuchDevice = 433;

// GUID_DEVINTERFACE_USB_DEVICE: the device interface of every USB device, WinUSB-bound ones included.
const GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Keeps ASCII and turns every other UTF-16 unit into '?', so a character stored as a surrogate
// pair becomes two. Different wide texts can therefore give the same result.
std::string Narrow(const std::wstring& wide)
{
    std::string text;
    for (const wchar_t c : wide) text += c < 0x80 ? static_cast<char>(c) : '?';
    return text;
}

std::wstring Lower(std::wstring text)
{
    for (auto& c : text) c = static_cast<wchar_t>(::towlower(c));
    return text;
}

}  // namespace

// The object is made even when the table is null. Matching() then lists nothing, and OpenDevice()
// and Unlistable() report PORT_E_NO_DRIVER.
WinUsbTransport::WinUsbTransport() : m_api(WinUsbCalls()) {}

WinUsbTransport::~WinUsbTransport() { Drop(); }

namespace {

// The serial number is the third part of a device path
// ("\\?\usb#vid_0483&pid_5757#SERIAL#{guid}"); Windows makes up one with
// '&' in it for a device that has none.
std::string SerialInPath(const std::wstring& path)
{
    const std::size_t first = path.find(L'#');
    const std::size_t second = first == std::wstring::npos ? first : path.find(L'#', first + 1);
    const std::size_t third = second == std::wstring::npos ? second : path.find(L'#', second + 1);
    if (third == std::wstring::npos) return {};
    const std::wstring part = path.substr(second + 1, third - second - 1);
    return part.find(L'&') == std::wstring::npos ? Narrow(part.c_str()) : std::string();
}

}  // namespace

HRESULT WinUsbTransport::Unlistable()
{
    return m_api == nullptr ? Fail(PORT_E_NO_DRIVER, "WinUSB is not available on this system") : S_OK;
}

// Lists the present devices with the selected ids, each with its path and port. An empty result
// has several causes: `failed` is set only when the listing itself could not be made, while a
// missing table leaves it false and is told by Unlistable().
std::vector<WinUsbTransport::Candidate> WinUsbTransport::Matching(bool* failed) const
{
    std::vector<Candidate> found;
    if (failed) *failed = false;
    if (m_api == nullptr) return found;
    wchar_t ids[32];
    // Lower-case hex padded to four digits, as in "vid_0483&pid_5757"; the device path is lowered
    // before the search because its case may differ.
    std::swprintf(ids, 32, L"vid_%04x&pid_%04x", static_cast<unsigned>(m_vendor), static_cast<unsigned>(m_product));
    HDEVINFO set = m_api->GetClassDevs(&kUsbDeviceInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        if (failed) *failed = true;
        return found;
    }
    SP_DEVICE_INTERFACE_DATA deviceInterface{};
    deviceInterface.cbSize = sizeof deviceInterface;
    for (DWORD i = 0; m_api->EnumDeviceInterfaces(set, nullptr, &kUsbDeviceInterface, i, &deviceInterface); ++i) {
        // The size query fails by design; any other failure (the device left
        // between the listing and this question) skips the device.
        DWORD needed = 0;
        if (m_api->GetDeviceInterfaceDetail(set, &deviceInterface, nullptr, 0, &needed, nullptr) ||
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            continue;
        }
        // One zeroed wchar_t more than was asked for, so the path read from it always ends.
        std::vector<std::uint8_t> storage(needed + sizeof(wchar_t));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // SetupAPI wants the size of the fixed structure here, not of the whole buffer; with
        // another value the call fails.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!m_api->GetDeviceInterfaceDetail(set, &deviceInterface, detail, needed, nullptr, &device)) continue;
        const std::wstring path = detail->DevicePath;
        if (Lower(path).find(ids) == std::wstring::npos) continue;
        // The port it hangs on, e.g. "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)": stays across a restart.
        wchar_t location[512] = {};
        // The size passed leaves the last wchar_t of the zeroed buffer untouched, so the text
        // ends. Location paths come as a list of strings, and the conversion stops at the first
        // one's end.
        if (!m_api->GetDeviceRegistryProperty(set, &device, SPDRP_LOCATION_PATHS, nullptr,
                                              reinterpret_cast<PBYTE>(location), sizeof location - sizeof(wchar_t),
                                              nullptr)) {
            m_api->GetDeviceRegistryProperty(set, &device, SPDRP_LOCATION_INFORMATION, nullptr,
                                             reinterpret_cast<PBYTE>(location), sizeof location - sizeof(wchar_t),
                                             nullptr);
        }
        // With neither property readable, the device path stands in for the port, so the candidate
        // still has a non-empty one.
        found.push_back({path, Narrow(location[0] ? location : path.c_str())});
    }
    m_api->DestroyDeviceInfoList(set);
    return found;
}

bool WinUsbTransport::Alive() const
{
    // A device that went away, or restarted, no longer answers on this handle.
    if (m_usb == nullptr) return false;
    UCHAR speed = 0;
    ULONG length = sizeof speed;
    return m_api->QueryDeviceInformation(m_usb, DEVICE_SPEED, &length, &speed) != FALSE;
}

// Frees the WinUSB handle before the file handle it was made from. Both are reset, so a repeated
// call does nothing more, and m_kept is emptied so that bytes from the old connection cannot
// answer a read on the next.
void WinUsbTransport::Drop()
{
    if (m_usb) m_api->Free(m_usb);
    m_usb = nullptr;
    if (m_file != INVALID_HANDLE_VALUE) m_api->CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    m_kept.clear();
}

HRESULT WinUsbTransport::Open()
{
    return Guarded([&] { return Opened(OpenDevice()); });
}

HRESULT WinUsbTransport::OpenDevice()
{
    // A handle that still answers is kept as it is, with its pipes and kept bytes. Otherwise the
    // old handles must go first, since OpenOne() overwrites m_file and m_usb.
    if (Alive()) return S_OK;
    Drop();
    if (m_api == nullptr) return Fail(PORT_E_NO_DRIVER, "WinUSB is not available on this system");
    if (m_vendor < 0) return Fail(PORT_E_NO_DEVICE, "no device selected");
    std::vector<Candidate> candidates = Matching();
    OrderCandidates(candidates, m_pinned, m_port);
    if (candidates.empty()) return Fail(PORT_E_NO_DEVICE, "no device attached");
    HRESULT result = PORT_E_NO_DEVICE;
    for (const Candidate& candidate : candidates) {
        result = OpenOne(candidate);
        // Only PORT_E_GONE, which OpenOne() also gives for another board, moves on to the next
        // candidate. A busy or failing device ends the search, so its reason reaches the caller;
        // if all are gone, the last result is returned.
        if (result == S_OK || result != PORT_E_GONE) return result;
    }
    return result;
}

HRESULT WinUsbTransport::OpenOne(const Candidate& candidate)
{
    const std::string serial = SerialInPath(candidate.devicePath);
    // Checked from the path alone, before any handle is made, so another board is never opened and
    // there is nothing to drop.
    if (OtherBoard(m_expectedSerial, serial)) {
        return Fail(PORT_E_GONE, OtherBoardText(serial).c_str());
    }
    // WinUsb_Initialize requires a handle opened with FILE_FLAG_OVERLAPPED, though the transfers
    // here pass no OVERLAPPED and so block.
    m_file = m_api->CreateFile(candidate.devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // WinUSB devices open for one program at a time: denied here means another holds it.
        if (error == ERROR_ACCESS_DENIED) return Fail(PORT_E_BUSY, "another program holds the device");
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_DEVICE_NOT_CONNECTED || error == kNoSuchDevice)
            return Fail(PORT_E_GONE, "device gone");
        return Fail(PORT_E_IO, "cannot open the device");
    }
    if (!m_api->Initialize(m_file, &m_usb)) {
        // Read before Drop(), whose CloseHandle call may change the last error.
        const DWORD error = ::GetLastError();
        m_usb = nullptr;
        Drop();
        if (error == ERROR_DEVICE_NOT_CONNECTED || error == kNoSuchDevice) return Fail(PORT_E_GONE, "device gone");
        // Not bound to WinUSB, or claimed by another program.
        return Fail(PORT_E_BUSY, "interface busy (or the device is not bound to WinUSB)");
    }
    USB_INTERFACE_DESCRIPTOR settings{};
    // Zero means "not found": endpoint 0 is the control endpoint, so no bulk pipe has that
    // address. If several bulk pipes share a direction, the last one listed is used.
    UCHAR in = 0, out = 0;
    std::uint32_t packet = 64;
    if (m_api->QueryInterfaceSettings(m_usb, 0, &settings)) {
        for (UCHAR i = 0; i < settings.bNumEndpoints; ++i) {
            WINUSB_PIPE_INFORMATION pipe{};
            if (!m_api->QueryPipe(m_usb, 0, i, &pipe) || pipe.PipeType != UsbdPipeTypeBulk) continue;
            if (USB_ENDPOINT_DIRECTION_IN(pipe.PipeId)) {
                in = pipe.PipeId;
                // Taken from the IN pipe, as it sizes the reads; at least 1, so that no read
                // buffer built from it is empty.
                packet = std::max<std::uint32_t>(pipe.MaximumPacketSize, 1);
            } else {
                out = pipe.PipeId;
            }
        }
    }
    if (in == 0 || out == 0) {
        Drop();
        return Fail(PORT_E_IO, "the device has no bulk endpoints on interface 0");
    }
    // The members are set only once both pipes are known. The port stored here is what the next
    // OpenDevice() hands to OrderCandidates().
    m_in = in;
    m_out = out;
    m_packetSize = packet;
    m_port = candidate.port;
    m_serial = SerialInPath(candidate.devicePath);
    m_pending = Pending::Once;  // whatever the device queued before we came
    Succeeded();
    return S_OK;
}

HRESULT WinUsbTransport::Close()
{
    Drop();
    return S_OK;
}

void WinUsbTransport::SetTimeout(UCHAR pipe, std::uint32_t timeoutMs)
{
    // WinUSB takes a timeout of 0 as "wait for ever", so 0 becomes 1 ms.
    ULONG timeout = std::max<std::uint32_t>(timeoutMs, 1);
    m_api->SetPipePolicy(m_usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
}

// Takes the error as a value because the calls made here may change GetLastError(). The handles
// stay open even when the device is gone; the next Open finds that out through Alive() and drops
// them.
HRESULT WinUsbTransport::TransferFailure(DWORD error, UCHAR pipe)
{
    // As libusb's: a time-out's answer is the link's to count off, not drained.
    if (error != ERROR_SEM_TIMEOUT) m_pending = Pending::UntilDrained;
    switch (error) {
    case ERROR_SEM_TIMEOUT: return Fail(PORT_E_TIMEOUT, "no answer in time");
    case ERROR_GEN_FAILURE:
        // A stalled pipe: it stays stalled until reset, and the exchange is lost, not the device.
        m_api->ResetPipe(m_usb, pipe);
        return Fail(PORT_E_IO, "the pipe stalled (reset)");
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_FILE_NOT_FOUND:
    case kNoSuchDevice: return Fail(PORT_E_GONE, "device gone");
    default: return Fail(PORT_E_IO, "transfer failed");
    }
}

HRESULT WinUsbTransport::Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t, std::uint32_t timeoutMs)
{
    if (m_usb == nullptr) return Fail(PORT_E_NOT_OPEN, "not open");
    SetTimeout(m_out, timeoutMs);
    ULONG sent = 0;
    const BOOL ok = m_api->WritePipe(m_usb, m_out, const_cast<PUCHAR>(buffer), length, &sent, nullptr);
    if (ok && sent == length) return S_OK;
    // A write that reports success but sent less is a failed exchange too.
    return TransferFailure(ok ? static_cast<DWORD>(ERROR_WRITE_FAULT) : ::GetLastError(), m_out);
}

HRESULT WinUsbTransport::Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t, std::uint32_t timeoutMs)
{
    return Guarded([&] { return ReadAnswerBytes(buffer, length, timeoutMs); });
}

HRESULT WinUsbTransport::ReadAnswerBytes(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs)
{
    // Nothing to read succeeds even when no device is open; S_OK is 0, which is also the count of
    // bytes read.
    if (length == 0) return S_OK;
    if (m_usb == nullptr) return Fail(PORT_E_NOT_OPEN, "not open");
    const DWORD error =
        ReadExactly(m_kept, buffer, length, timeoutMs, m_packetSize, static_cast<DWORD>(ERROR_SUCCESS),
                    static_cast<DWORD>(ERROR_SEM_TIMEOUT),
                    [&](std::uint8_t* chunk, std::size_t size, std::uint32_t left, std::size_t& received) {
                        // Set anew for each chunk with the time left, so that several chunks share
                        // the caller's one timeout.
                        SetTimeout(m_in, left);
                        ULONG got = 0;
                        const BOOL ok = m_api->ReadPipe(m_usb, m_in, chunk, static_cast<ULONG>(size), &got, nullptr);
                        // Passed on even when the read failed, so that bytes which came before a
                        // timeout are not lost to ReadExactly().
                        received = got;
                        return ok ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError();
                    });
    if (error != ERROR_SUCCESS) return TransferFailure(error, m_in);
    // Success is the byte count itself, such as 64 for 64 bytes. It is capped because a count of
    // 0x80000000 or more would be negative as an HRESULT and read as a failure.
    return static_cast<HRESULT>(std::min<std::uint32_t>(length, 0x7FFFFFFF));
}

HRESULT WinUsbTransport::Purge()
{
    return Guarded([&] { return DropUnread(m_usb != nullptr); });
}

bool WinUsbTransport::Drain()
{
    // FlushPipe drops only what WinUSB cached on the host; what the device
    // has queued comes only by reading it, waiting no more than a moment.
    m_api->FlushPipe(m_usb, m_in);
    // A whole number of packets, so that a full packet always fits; a read ending inside one could
    // overflow.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(m_packetSize) * 8);
    bool found = false;
    SetTimeout(m_in, 1);
    // Bounded, so that a device that keeps sending cannot hold the caller here: with 64-byte
    // packets, at most 64 reads of 512 bytes, or 32768 bytes. The first empty or failed read ends
    // it sooner.
    for (int i = 0; i < 64; ++i) {
        ULONG got = 0;
        const BOOL ok = m_api->ReadPipe(m_usb, m_in, chunk.data(), static_cast<ULONG>(chunk.size()), &got, nullptr);
        found = found || got > 0;
        if (!ok || got == 0) {
            if (!ok && ::GetLastError() == ERROR_GEN_FAILURE) m_api->ResetPipe(m_usb, m_in);
            break;
        }
    }
    return found;
}

std::vector<std::string> WinUsbTransport::AttachedPorts() const
{
    std::vector<std::string> ports;
    // Called without the flag, so a failed listing looks the same here as no device attached.
    for (const Candidate& c : Matching()) ports.push_back(c.port);
    return ports;
}

std::optional<std::vector<AttachedDevice>> WinUsbTransport::AttachedDevices()
{
    bool failed = false;
    const std::vector<Candidate> matching = Matching(&failed);
    // No value means the listing failed, while an empty list means no matching device; a caller
    // must not take the first for a departure.
    if (failed) {
        Fail(PORT_E_IO, "the USB devices could not be listed (SetupDiGetClassDevs failed)");
        return std::nullopt;
    }
    std::vector<AttachedDevice> devices;
    for (const Candidate& c : matching)
        devices.push_back({c.port, Narrow(c.devicePath.c_str()), SerialInPath(c.devicePath)});
    return devices;
}

Creator TransportCreator() { return &CreateObject<WinUsbTransport>; }

}  // namespace taphel
