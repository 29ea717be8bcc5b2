#include "usb_transport.h"

#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "taphel_classes.h"
#include "transport_common.h"

namespace taphel {

namespace {

constexpr int kInterface = 0;

std::string AddressOf(libusb_device* device)
{
    return std::to_string(libusb_get_bus_number(device)) + "." + std::to_string(libusb_get_device_address(device));
}

std::string PortOf(libusb_device* device)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < n; ++i) path.append(1, i == 0 ? '-' : '.').append(std::to_string(ports[i]));
    return path;
}

// The serial number as the kernel read it at enumeration, readable by any
// user: a device this user may not open still says which board it is.
// Asked only of a device whose descriptor says it has one: an attribute that
// cannot be read is unread, never "none".
std::optional<std::string> SysfsSerial(const std::string& port)
{
    std::FILE* file = std::fopen(("/sys/bus/usb/devices/" + port + "/serial").c_str(), "re");
    if (file == nullptr) return std::nullopt;
    // The whole attribute: the kernel ends it with one newline, and the
    // serial number itself may hold others, as the descriptor read gives it.
    char text[512];
    const std::size_t n = std::fread(text, 1, sizeof text, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || n == 0) return std::nullopt;
    std::string serial(text, n);
    if (!serial.empty() && serial.back() == '\n') serial.pop_back();
    return serial;
}

std::uint64_t SteadyMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// When the system made the device's node, on the steady clock: the
// appearance's own time, whatever kept this process from hearing of it at
// once. The node's modification time is its making (udev's chmod and chown
// change only its change time); a node older than a minute, or in the future
// (the clock set meanwhile), says nothing, and the time heard stands.
// The device node's path: its bus and address.
std::string NodeOf(libusb_device* device)
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)));
    return path;
}

// An appearance as another process sees it too: the bus address with the
// node's birth, which a re-enumeration at the same address renews.
std::string BornOf(libusb_device* device)
{
    struct stat node {};
    if (::stat(NodeOf(device).c_str(), &node) != 0) return {};
    char text[80];
    std::snprintf(text, sizeof text, "%u.%u.%lld.%09ld", static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)), static_cast<long long>(node.st_mtim.tv_sec),
                  static_cast<long>(node.st_mtim.tv_nsec));
    return text;
}

std::uint64_t AppearedAt(libusb_device* device)
{
    const std::uint64_t heard = SteadyMs();
    struct stat node {};
    timespec now{};
    if (::stat(NodeOf(device).c_str(), &node) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return heard;
    const std::int64_t ageMs = (static_cast<std::int64_t>(now.tv_sec) - node.st_mtim.tv_sec) * 1000 +
                               (now.tv_nsec - node.st_mtim.tv_nsec) / 1000000;
    if (ageMs < 0 || ageMs > 60000 || static_cast<std::uint64_t>(ageMs) > heard) return heard;
    return heard - static_cast<std::uint64_t>(ageMs);
}

struct DeviceList {
    libusb_device** list = nullptr;
    explicit DeviceList(libusb_context* context)
    {
        if (context == nullptr || libusb_get_device_list(context, &list) < 0) list = nullptr;
    }
    bool failed() const { return list == nullptr; }
    ~DeviceList()
    {
        if (list) libusb_free_device_list(list, 1);
    }
};

}  // namespace

UsbTransport::InitFunction UsbTransport::s_init = &libusb_init;

UsbTransport::UsbTransport() { Rescan(); }

UsbTransport::~UsbTransport()
{
    Drop();
    for (const auto& [device, appearance] : m_appearances) libusb_unref_device(device);
    if (m_context) libusb_exit(m_context);
    if (m_watch) libusb_exit(m_watch);
}

namespace {

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* transport)
{
    static_cast<UsbTransport*>(transport)->Hotplugged(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    return 0;  // stay registered
}

}  // namespace

void UsbTransport::Hotplugged(libusb_device* device, bool left)
{
    m_changed = 1;
    if (left) {
        m_departed.push_back(device);
    } else {
        Numbered(device);
    }
}

UsbTransport::Appearance& UsbTransport::Numbered(libusb_device* device)
{
    auto [known, fresh] = m_appearances.emplace(device, Appearance{});
    if (fresh) {
        libusb_ref_device(device);
        Appearance& a = known->second;
        a.number = ++m_appeared;
        a.port = PortOf(device);
        a.address = AddressOf(device) + "#" + std::to_string(a.number);
        libusb_device_descriptor descriptor{};
        a.hasSerial = libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.iSerialNumber != 0;
        a.appearedAt = AppearedAt(device);
        a.born = BornOf(device);
    }
    return known->second;
}

void UsbTransport::ForgetDeparted(std::vector<AttachedDevice>& gone)
{
    std::map<unsigned, AttachedDevice> unlisted;  // in the order they came
    for (libusb_device* device : m_departed) {
        if (const auto known = m_appearances.find(device); known != m_appearances.end()) {
            const Appearance& a = known->second;
            // Its serial number was never read: unread, unless it has none.
            if (!a.listed) unlisted[a.number] = {a.port, a.address, "", a.hasSerial, true, a.appearedAt, a.born};
            libusb_unref_device(device);
            m_appearances.erase(known);
        }
    }
    m_departed.clear();
    for (auto& [number, device] : unlisted) gone.push_back(std::move(device));
}

bool UsbTransport::StartWatch()
{
    if (m_watch) return true;
    if (m_watchFailed || m_vendor < 0 || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return false;
    m_watchFailed = true;  // one try: a system without events stays without
    if (s_init(&m_watch) != 0) {
        m_watch = nullptr;
        return false;
    }
    const int registered = libusb_hotplug_register_callback(
        m_watch,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), m_vendor, m_product, LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, this, nullptr);
    if (registered != LIBUSB_SUCCESS) {
        libusb_exit(m_watch);
        m_watch = nullptr;
        return false;
    }
    m_watchFailed = false;
    // The watched context now serves the listings. Another one that stays
    // without a connection would never handle its events, and libusb keeps
    // each arrival's and departure's news for it, with the device, for ever.
    if (m_handle == nullptr && m_context != nullptr) {
        libusb_exit(m_context);
        m_context = nullptr;
    }
    return true;
}

HRESULT UsbTransport::AwaitChange(std::uint32_t timeoutMs)
{
    if (!StartWatch()) return E_NOTIMPL;
    // Events wait in the context until handled: one between two calls is
    // handed over by the next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        timeval wait{};
        if (left.count() > 0) {
            wait.tv_sec = static_cast<decltype(wait.tv_sec)>(left.count() / 1000000);
            wait.tv_usec = static_cast<decltype(wait.tv_usec)>(left.count() % 1000000);
        }
        if (libusb_handle_events_timeout_completed(m_watch, &wait, &m_changed) != 0) break;
    } while (!m_changed && std::chrono::steady_clock::now() < deadline);
    if (!m_changed) return S_FALSE;
    m_changed = 0;
    return S_OK;
}

libusb_context* UsbTransport::ListingContext()
{
    // A watched context is told of every arrival; any other only learns of
    // them when it handles the bus's events, so it is made afresh, unless a
    // connection lives in it.
    if (m_watch) return m_watch;
    if (m_handle == nullptr) Rescan();
    return m_context;
}

std::vector<UsbTransport::Candidate> UsbTransport::Matching(libusb_device** list) const
{
    std::vector<Candidate> found;
    for (libusb_device** d = list; d && *d; ++d) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(*d, &descriptor) != 0) continue;
        if (descriptor.idVendor == m_vendor && descriptor.idProduct == m_product) found.push_back({*d, PortOf(*d)});
    }
    return found;
}

bool UsbTransport::Alive() const
{
    // The connection is live while its device is still on the bus: a device
    // that went away or restarted is a different device now. The host's list
    // can lag behind an unplug, so the device itself is asked too: a
    // standard GET_STATUS, which only a device that is gone cannot answer.
    if (m_handle == nullptr) return false;
    libusb_device* mine = libusb_get_device(m_handle);
    DeviceList devices(m_context);
    bool listed = false;
    for (libusb_device** d = devices.list; d && *d && !listed; ++d) listed = *d == mine;
    if (!listed) return false;
    unsigned char status[2];
    const int asked =
        libusb_control_transfer(m_handle, static_cast<std::uint8_t>(LIBUSB_ENDPOINT_IN) | LIBUSB_REQUEST_TYPE_STANDARD,
                                LIBUSB_REQUEST_GET_STATUS, 0, 0, status, sizeof status, 100);
    return asked != LIBUSB_ERROR_NO_DEVICE;
}

void UsbTransport::Drop()
{
    if (m_handle) {
        libusb_release_interface(m_handle, kInterface);
        libusb_close(m_handle);
        m_handle = nullptr;
    }
    m_kept.clear();
}

HRESULT UsbTransport::Open()
{
    return Guarded([&] { return Opened(OpenDevice()); });
}

HRESULT UsbTransport::OpenDevice()
{
    if (Alive()) return S_OK;
    Drop();
    if (m_context == nullptr && !Rescan()) return Fail(PORT_E_NO_DRIVER, "USB is not available");
    if (m_vendor < 0) return Fail(PORT_E_NO_DEVICE, "no device selected");

    // Right after a device re-enumerates, the host's list may still hold the
    // old entry: such an entry is skipped, and the bus is looked at afresh
    // (a new context scans it), in case the change notice was missed. A device
    // that is not in the list at all gets one fresh look too: it may be back
    // from a restart that this context never heard of.
    HRESULT result = S_OK;
    m_otherBoard = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) {
            if (result == PORT_E_GONE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!Rescan()) return Fail(PORT_E_NO_DRIVER, "USB is not available");
        }
        DeviceList devices(m_context);
        std::vector<Candidate> candidates = Matching(devices.list);
        OrderCandidates(candidates, m_pinned, m_port);
        result = OpenFirstOf(candidates);
        if (result == PORT_E_NO_DEVICE && attempt == 0) continue;
        // Another board will not become ours by looking again.
        if (result != PORT_E_GONE || m_otherBoard) return result;
    }
    return Fail(PORT_E_NO_DEVICE, "no device attached");
}

bool UsbTransport::Rescan()
{
    // The old context stays until a new one works: a failed init must not
    // leave the transport without USB for the rest of the run.
    libusb_context* fresh = nullptr;
    if (s_init(&fresh) != 0) return false;
    if (m_context) libusb_exit(m_context);
    m_context = fresh;
    return true;
}

HRESULT UsbTransport::OpenFirstOf(const std::vector<Candidate>& candidates)
{
    bool sawGone = false;
    for (const Candidate& candidate : candidates) {
        const HRESULT result = OpenOne(candidate);
        if (result != PORT_E_GONE || m_otherBoard) return result;
        sawGone = true;
    }
    return sawGone ? PORT_E_GONE : Fail(PORT_E_NO_DEVICE, "no device attached");
}

HRESULT UsbTransport::OpenOne(const Candidate& chosen)
{
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(chosen.device, &handle);
    if (opened == LIBUSB_ERROR_ACCESS) return Fail(PORT_E_ACCESS, "access denied");
    if (opened == LIBUSB_ERROR_NO_DEVICE) return Fail(PORT_E_GONE, "device gone");
    if (opened != 0) return Fail(PORT_E_IO, "cannot open the device");

    // A board that is not the one we follow (swapped in on its port) is not opened.
    bool gone = false;
    const std::optional<std::string> read = SerialOf(chosen.device, handle, {}, &gone);
    if (gone) {
        libusb_close(handle);
        return Fail(PORT_E_GONE, "device gone");
    }
    if (!read && m_expectedSerial) {
        // Not a verdict either way: the connection fails, and is tried again.
        libusb_close(handle);
        return Fail(PORT_E_IO, "its serial number could not be read");
    }
    const std::string serial = read.value_or("");
    if (OtherBoard(m_expectedSerial, serial)) {
        libusb_close(handle);
        m_otherBoard = true;
        return Fail(PORT_E_GONE, OtherBoardText(serial).c_str());
    }

    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int claimed = libusb_claim_interface(handle, kInterface);
    if (claimed != 0) {
        libusb_close(handle);
        if (claimed == LIBUSB_ERROR_NO_DEVICE) return Fail(PORT_E_GONE, "device gone");
        if (claimed == LIBUSB_ERROR_ACCESS) return Fail(PORT_E_ACCESS, "access denied");
        if (claimed == LIBUSB_ERROR_BUSY) return Fail(PORT_E_BUSY, "interface busy");
        return Fail(PORT_E_IO, "cannot claim the interface");
    }

    // The bulk pipes of interface 0.
    unsigned char in = 0, out = 0;
    int packet = 64;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(chosen.device, &config) == 0) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != kInterface) continue;
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    in = endpoint.bEndpointAddress;
                    packet = std::max<int>(endpoint.wMaxPacketSize, 1);
                } else {
                    out = endpoint.bEndpointAddress;
                }
            }
        }
        libusb_free_config_descriptor(config);
    }
    if (in == 0 || out == 0) {
        libusb_release_interface(handle, kInterface);
        libusb_close(handle);
        return Fail(PORT_E_IO, "the device has no bulk endpoints on interface 0");
    }

    m_handle = handle;
    m_in = in;
    m_out = out;
    m_packetSize = packet;
    m_port = chosen.port;
    m_serial = serial;
    m_pending = Pending::Once;  // whatever the device queued before we came
    Succeeded();
    return S_OK;
}

HRESULT UsbTransport::Close()
{
    Drop();
    return S_OK;
}

HRESULT UsbTransport::TransferFailure(int libusbError)
{
    // A time-out's answer may come later: it is the link's to count off (its
    // ledger of owed answers), and a drain here would hide it from that
    // count. Any other failure leaves the stream in doubt until drained.
    if (libusbError != LIBUSB_ERROR_TIMEOUT) m_pending = Pending::UntilDrained;
    // A board pulled out mid-transfer ends that transfer with a bus error
    // (EPROTO) before the hub has told its departure: asked again, a device
    // that has gone says so.
    if (libusbError != LIBUSB_ERROR_TIMEOUT && libusbError != LIBUSB_ERROR_NO_DEVICE && LeftTheBus()) {
        libusbError = LIBUSB_ERROR_NO_DEVICE;
    }
    switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE: return Fail(PORT_E_GONE, "device gone");
    case LIBUSB_ERROR_TIMEOUT: return Fail(PORT_E_TIMEOUT, "no answer in time");
    default: return Fail(PORT_E_IO, "transfer failed");
    }
}

bool UsbTransport::LeftTheBus()
{
    // The device's status (a standard request every device answers), asked
    // until it answers, or until the system says the device is gone; a
    // quarter of a second is longer than a hub takes to tell a departure.
    for (int i = 0; i < 10 && m_handle != nullptr; ++i) {
        unsigned char status[2];
        const int result = libusb_control_transfer(m_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                                   status, sizeof status, 25);
        if (result >= 0) return false;
        if (result == LIBUSB_ERROR_NO_DEVICE) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

HRESULT UsbTransport::Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t, std::uint32_t timeoutMs)
{
    if (m_handle == nullptr) return Fail(PORT_E_NOT_OPEN, "not open");
    int sent = 0;
    const int result = libusb_bulk_transfer(m_handle, m_out, const_cast<std::uint8_t*>(buffer),
                                            static_cast<int>(length), &sent, std::max<std::uint32_t>(timeoutMs, 1));
    if (result == 0 && sent == static_cast<int>(length)) return S_OK;
    if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(m_handle, m_out);
    return TransferFailure(result == 0 ? LIBUSB_ERROR_IO : result);
}

HRESULT UsbTransport::Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t, std::uint32_t timeoutMs)
{
    return Guarded([&] { return ReadAnswerBytes(buffer, length, timeoutMs); });
}

HRESULT UsbTransport::ReadAnswerBytes(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs)
{
    if (length == 0) return S_OK;
    if (m_handle == nullptr) return Fail(PORT_E_NOT_OPEN, "not open");
    const int error = taphel::ReadExactly(
        m_kept, buffer, length, timeoutMs, static_cast<std::uint32_t>(m_packetSize), 0,
        static_cast<int>(LIBUSB_ERROR_TIMEOUT),
        [&](std::uint8_t* chunk, std::size_t size, std::uint32_t left, std::size_t& received) {
            int got = 0;
            const int result = libusb_bulk_transfer(m_handle, m_in, chunk, static_cast<int>(size), &got, left);
            received = static_cast<std::size_t>(got);
            // A halted pipe stays halted until the host clears it: this read
            // fails, the next ones must not.
            if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(m_handle, m_in);
            return result;
        });
    if (error != 0) return TransferFailure(error);
    return static_cast<HRESULT>(std::min<std::uint32_t>(length, 0x7FFFFFFF));
}

HRESULT UsbTransport::Purge()
{
    return Guarded([&] { return DropUnread(m_handle != nullptr); });
}

bool UsbTransport::Drain()
{
    // What the device already sent, waiting no more than a moment.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(m_packetSize) * 8);
    bool found = false;
    for (int i = 0; i < 64; ++i) {
        int received = 0;
        const int result =
            libusb_bulk_transfer(m_handle, m_in, chunk.data(), static_cast<int>(chunk.size()), &received, 1);
        if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(m_handle, m_in);
        found = found || received > 0;
        if (result != 0 || received == 0) break;
    }
    return found;
}

std::vector<std::string> UsbTransport::AttachedPorts()
{
    DeviceList devices(ListingContext());
    std::vector<std::string> ports;
    for (const Candidate& c : Matching(devices.list)) ports.push_back(c.port);
    return ports;
}

std::optional<std::string> UsbTransport::SerialOf(libusb_device* device, libusb_device_handle* open,
                                                  const std::string& appearance, bool* gone)
{
    if (gone) *gone = false;
    // A listing asks each device once per appearance; an Open always asks afresh.
    if (const auto known = m_serials.find(appearance); open == nullptr && known != m_serials.end()) {
        return known->second;
    }
    libusb_device_descriptor descriptor{};
    std::optional<std::string> serial = std::string();
    if (libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.iSerialNumber != 0) {
        libusb_device_handle* handle = open;
        if (handle != nullptr || libusb_open(device, &handle) == 0) {
            // A busy bus may let a request time out: unread is not "none".
            serial.reset();
            for (int attempt = 0; attempt < 3 && !serial; ++attempt) {
                unsigned char text[128] = {};
                const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
                if (n > 0) serial.emplace(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
                if (n == LIBUSB_ERROR_NO_DEVICE) {
                    if (gone) *gone = true;  // a stale entry of a device that re-enumerated
                    break;
                }
            }
            if (handle != open) libusb_close(handle);
        } else {
            serial = SysfsSerial(PortOf(device));
        }
    }
    // What could not be read is asked again at the next look.
    if (open == nullptr && serial) m_serials[appearance] = *serial;
    return serial;
}

std::optional<std::vector<AttachedDevice>> UsbTransport::AttachedDevices()
{
    DeviceList devices(ListingContext());
    if (devices.failed()) {
        Fail(PORT_E_IO, "the USB devices could not be listed");
        return std::nullopt;
    }
    std::vector<AttachedDevice> found;
    std::map<std::string, std::string> listed;
    ForgetDeparted(found);
    for (const Candidate& c : Matching(devices.list)) {
        // An appearance is its port and its address together: a crowded bus
        // hands a freed address to the next device at once, on any port.
        std::string address = AddressOf(c.device);
        std::uint64_t appearedAt = 0;
        std::string born;
        if (m_watch) {
            Appearance& known = Numbered(c.device);
            known.listed = true;
            address = known.address;
            appearedAt = known.appearedAt;
            born = known.born;
        } else {
            born = BornOf(c.device);
        }
        std::string appearance = c.port;
        appearance.append(1, '@').append(address);
        const std::optional<std::string> serial = SerialOf(c.device, nullptr, appearance);
        found.push_back({c.port, address, serial.value_or(""), !serial, false, appearedAt, born});
        if (serial) listed[appearance] = *serial;
    }
    // Only the devices attached now: an address that comes back later is another device.
    m_serials = std::move(listed);
    return found;
}

Creator TransportCreator() { return &CreateObject<UsbTransport>; }

}  // namespace taphel
