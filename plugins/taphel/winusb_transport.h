// Taphel's transport on Windows, over WinUSB: the packet port to the selected
// USB device, with the same semantics as the libusb transport.
#pragma once

#include "winusb_api.h"

#include <string>
#include <vector>

#include "transport_common.h"

namespace taphel {

class WinUsbTransport final : public UsbTransportBase<WinUsbTransport> {
public:
    WinUsbTransport();
    ~WinUsbTransport();

    HRESULT STDMETHODCALLTYPE Open() override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                    std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                   std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Purge() override;

    // The port paths of the matching devices attached now.
    std::vector<std::string> AttachedPorts() const;
    // The same with their device paths (new with every restart) and serial numbers.
    std::optional<std::vector<AttachedDevice>> AttachedDevices();
    // No WinUSB on the system: a listing fails as Open does, not as an empty bus.
    HRESULT Unlistable();
    // No news of the bus here: the caller looks at it itself.
    HRESULT AwaitChange(std::uint32_t) { return E_NOTIMPL; }

private:
    struct Candidate {
        std::wstring devicePath;  // what CreateFile opens
        std::string port;         // where it is plugged in: the identity we follow
    };
    // `failed`: the system's listing itself failed (no empty bus).
    std::vector<Candidate> Matching(bool* failed = nullptr) const;
    HRESULT OpenDevice();
    HRESULT ReadAnswerBytes(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs);
    HRESULT OpenOne(const Candidate& candidate);
    bool Alive() const;
    void Drop();
    HRESULT TransferFailure(DWORD error, UCHAR pipe);
    friend class UsbTransportBase<WinUsbTransport>;
    bool Drain();
    void SetTimeout(UCHAR pipe, std::uint32_t timeoutMs);

    const WinUsbApi* m_api;  // null: no WinUSB on this system
    HANDLE m_file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE m_usb = nullptr;
    UCHAR m_in = 0;
    UCHAR m_out = 0;
    std::uint32_t m_packetSize = 64;
};

}  // namespace taphel
