// Taphel's transport on Windows, over WinUSB: the packet port to the selected
// USB device, with the same semantics as the libusb transport.
#pragma once

#include <windows.h>
#include <winusb.h>

#include <string>
#include <vector>

#include "com_object.h"

namespace taphel {

class WinUsbTransport final : public ComObject<WinUsbTransport, IPortFactory, IPacketPort, IUsbPortControl> {
public:
    ~WinUsbTransport();

    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override;

    HRESULT STDMETHODCALLTYPE Open() override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                    std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                   std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Purge() override;

    HRESULT STDMETHODCALLTYPE LastError(char* text, std::uint32_t size) override;
    HRESULT STDMETHODCALLTYPE PinPort(const char* portPath) override;
    HRESULT STDMETHODCALLTYPE PortPath(char* text, std::uint32_t size) override;
    HRESULT STDMETHODCALLTYPE ListPorts(char* text, std::uint32_t size) override;

private:
    struct Candidate {
        std::wstring devicePath;  // what CreateFile opens
        std::string port;         // where it is plugged in: the identity we follow
    };
    std::vector<Candidate> Matching() const;
    HRESULT OpenOne(const Candidate& candidate);
    bool Alive() const;
    void Drop();
    HRESULT Fail(HRESULT code, const char* text);
    HRESULT TransferFailure(DWORD error);
    void SetTimeout(UCHAR pipe, std::uint32_t timeoutMs);

    std::int32_t m_vendor = -1;
    std::int32_t m_product = -1;
    std::string m_pinned;
    std::string m_port;
    std::string m_error;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE m_usb = nullptr;
    UCHAR m_in = 0;
    UCHAR m_out = 0;
    std::uint32_t m_packetSize = 64;
    std::vector<std::uint8_t> m_kept;
};

}  // namespace taphel
