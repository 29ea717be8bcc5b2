// Taphel's transport over libusb: the packet port to the selected USB device.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transport_common.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace taphel {

class UsbTransport final : public UsbTransportBase<UsbTransport> {
public:
    UsbTransport();
    ~UsbTransport();

    // IPacketPort
    HRESULT STDMETHODCALLTYPE Open() override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                    std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                   std::uint32_t timeoutMs) override;
    HRESULT STDMETHODCALLTYPE Purge() override;

    // The port paths of the matching devices attached now.
    std::vector<std::string> AttachedPorts();
    // The same with their addresses and serial numbers, and the devices
    // heard arriving since the last listing that left before it; none when
    // the system's listing failed.
    std::optional<std::vector<AttachedDevice>> AttachedDevices();
    // IUsbBusWatch: news of arrivals and departures through libusb's hotplug
    // events, in a context of its own that then also serves the listings.
    HRESULT AwaitChange(std::uint32_t timeoutMs);

    // How a context is made: libusb_init, or a test's stand-in.
    using InitFunction = int (*)(libusb_context**);
    static InitFunction s_init;

private:
    struct Candidate {
        libusb_device* device;
        std::string port;
    };
    std::vector<Candidate> Matching(libusb_device** list) const;
    HRESULT OpenFirstOf(const std::vector<Candidate>& candidates);
    HRESULT OpenDevice();
    HRESULT ReadAnswerBytes(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs);
    HRESULT OpenOne(const Candidate& candidate);
    bool Alive() const;
    bool Rescan();
    void Drop();
    HRESULT TransferFailure(int libusbError);
    // After a transfer failed on the bus: whether the device has left it.
    bool LeftTheBus();
    friend class UsbTransportBase<UsbTransport>;
    bool Drain();
    // `appearance`: the listing's key for the device ("" for an Open, which
    // always asks afresh); none when it has one that could not be read, and
    // `gone` then says whether the device had left.
    std::optional<std::string> SerialOf(libusb_device* device, libusb_device_handle* open,
                                        const std::string& appearance = {}, bool* gone = nullptr);

public:
    // From the hotplug callback: a device arrived or left.
    void Hotplugged(libusb_device* device, bool left);

private:
    bool StartWatch();
    libusb_context* ListingContext();

    libusb_context* m_context = nullptr;
    libusb_device_handle* m_handle = nullptr;
    libusb_context* m_watch = nullptr;  // with hotplug events registered: always current
    bool m_watchFailed = false;
    bool m_otherBoard = false;  // the last Open found another board where ours was expected
    int m_changed = 0;          // a hotplug event came since the last AwaitChange said so
    unsigned char m_in = 0;
    unsigned char m_out = 0;
    int m_packetSize = 64;
    std::map<std::string, std::string> m_serials;  // by port@address, for the devices listed last
    // With hotplug events, each appearance its own number, so that a board that
    // takes the address of the one before it on its port between two looks is
    // still news. Each device held (referenced) until its departure is handled,
    // so that no later one can be another at the same place in memory.
    // Numbered as the callback hears of it, so that a board that came and went
    // between two looks (back from its restart and lifted at once) is still
    // listed, once, as gone: its port and address read as it came.
    struct Appearance {
        unsigned number = 0;
        std::string port;
        std::string address;
        bool hasSerial = false;
        bool listed = false;
        std::uint64_t appearedAt = 0;  // on the steady clock
        std::string born;              // AttachedDevice::born
    };
    std::map<libusb_device*, Appearance> m_appearances;
    unsigned m_appeared = 0;
    std::vector<libusb_device*> m_departed;  // told by the hotplug callback, not yet let go
    Appearance& Numbered(libusb_device* device);
    // Lets go of the departed devices; those never listed are added to `gone`.
    void ForgetDeparted(std::vector<AttachedDevice>& gone);
};

}  // namespace taphel
