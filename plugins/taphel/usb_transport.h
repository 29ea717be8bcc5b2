// Taphel's transport over libusb: the packet port to the selected USB device.
#pragma once

#include <string>
#include <vector>

#include "com_object.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace taphel {

class UsbTransport final : public ComObject<UsbTransport, IPortFactory, IPacketPort, IUsbPortControl> {
public:
    UsbTransport();
    ~UsbTransport();

    // IPortFactory: records which device to address; it need not be attached yet.
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override;

    // IPacketPort
    HRESULT STDMETHODCALLTYPE Open() override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                    std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                   std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Purge() override;

    // IUsbPortControl
    HRESULT STDMETHODCALLTYPE LastError(char* text, std::uint32_t size) override;
    HRESULT STDMETHODCALLTYPE PinPort(const char* portPath) override;
    HRESULT STDMETHODCALLTYPE PortPath(char* text, std::uint32_t size) override;
    HRESULT STDMETHODCALLTYPE ListPorts(char* text, std::uint32_t size) override;

private:
    struct Candidate {
        libusb_device* device;
        std::string port;
    };
    std::vector<Candidate> Matching(libusb_device** list) const;
    HRESULT OpenFirstOf(const std::vector<Candidate>& candidates);
    HRESULT OpenOne(const Candidate& candidate);
    bool Alive() const;
    void Drop();
    HRESULT Fail(HRESULT code, const char* text);
    HRESULT TransferFailure(int libusbError);

    libusb_context* m_context = nullptr;
    std::int32_t m_vendor = -1;
    std::int32_t m_product = -1;
    std::string m_pinned;    // the only port to use, when set
    std::string m_port;      // the port of the current or last connection: the device we follow
    std::string m_error;
    libusb_device_handle* m_handle = nullptr;
    unsigned char m_in = 0;
    unsigned char m_out = 0;
    int m_packetSize = 64;
    std::vector<std::uint8_t> m_kept;  // received beyond what was read so far
};

}  // namespace taphel
