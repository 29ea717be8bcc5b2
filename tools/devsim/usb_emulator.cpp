#include "usb_emulator.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace devsim {

namespace {

// Device descriptor: USB 2.0, vendor-specific at interface level, 64-byte EP0,
// 0483:5757, release 1.00, one configuration. Then the configuration: one
// interface (class 0xFF) with bulk OUT 0x01 and bulk IN 0x81 of 64 bytes.
constexpr char kDescriptors[] =
    "12010002000000408304575700010102030109022000010100803209040000"
    "02ff0000000705010240000007058102400000";

constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;

// A URB in flight, known by its address in the client: each reap resolves
// it afresh, so that what it reports is written back to the client.
struct PendingUrb {
    gulong address = 0;
    int bufferLength = 0;
    int actualLength = 0;  // for OUT transfers, what the reap reports
    bool control = false;  // a control transfer: its answer goes after the 8-byte setup
    std::vector<std::uint8_t> answer;
};

// A USB string descriptor of ASCII text.
std::vector<std::uint8_t> StringDescriptor(const std::string& text)
{
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const char c : text) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
    return d;
}

// A value as the testbed's description reads it: C escapes (a serial
// number may hold a newline or an escape sequence, as a real one can).
std::string Escaped(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

// The device's answer to a standard request on endpoint 0, or nothing (a stall).
std::optional<std::vector<std::uint8_t>> StandardRequest(const std::uint8_t* setup, const std::string& serial)
{
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned length = setup[6] | (setup[7] << 8);
    std::vector<std::uint8_t> answer;
    if (requestType == 0x80 && request == 0x00) {
        answer = {0, 0};  // GET_STATUS: bus-powered, no remote wake-up
    } else if (requestType == 0x80 && request == 0x06 && (value >> 8) == 3) {
        switch (value & 0xFF) {
        case 0: answer = {4, 3, 0x09, 0x04}; break;  // English (US)
        case 1: answer = StringDescriptor("Korvel devsim"); break;
        case 2: answer = StringDescriptor("Loader model"); break;
        case 3:
            if (serial.empty()) return std::nullopt;
            answer = StringDescriptor(serial);
            break;
        default: return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (answer.size() > length) answer.resize(length);
    return answer;
}

// umockdev sends each uevent to the event socket of every client process.
// A client that exits while an event is on its way (the command ending as its
// device leaves or comes back) makes umockdev's sender abort the whole
// emulator. Such an abort, and only one inside a send, is caught here: the
// event is lost for a process that no longer listens, and the bus goes on.
thread_local sigjmp_buf* t_sending = nullptr;

extern "C" void OnAbortWhileSending(int signal)
{
    if (t_sending != nullptr) siglongjmp(*t_sending, 1);
    // Anywhere else an abort is what it is.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

template <typename Send>
void SendGuarded(Send send)
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &OnAbortWhileSending;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        return sigaction(SIGABRT, &action, nullptr) == 0;
    }();
    (void)installed;
    sigjmp_buf here;
    if (sigsetjmp(here, 1) == 0) {
        t_sending = &here;
        send();
    } else {
        std::fprintf(stderr, "korvel-devsim: a uevent could not reach a client that was leaving; going on\n");
    }
    t_sending = nullptr;
}

}  // namespace

// One appearance of a device on the bus: its node, its handler, and the URBs
// its clients have in flight. A restart makes a new one; the old one answers
// only with failures from then on.
struct UsbEmulator::Node {
    UsbEmulator::Device* device = nullptr;
    std::uint32_t generation = 0;
    int devnum = 0;
    std::string devnode;
    std::string syspath;
    UMockdevIoctlBase* handler = nullptr;

    // URBs belong to the open file they were submitted on, as in the kernel:
    // a client that closes leaves nothing for the next one to reap.
    struct Urbs {
        std::deque<PendingUrb> done;     // completed, waiting to be reaped
        std::deque<PendingUrb> inbound;  // IN transfers waiting for the device's answer bytes
        std::deque<PendingUrb> discarded;
    };
    std::map<UMockdevIoctlClient*, Urbs> clients;
    // The client that claimed interface 0: another one gets EBUSY, as from usbfs.
    UMockdevIoctlClient* claimedBy = nullptr;
    // The bulk IN pipe halted (a stall): its transfers fail until the host clears it.
    bool inHalted = false;
};

struct UsbEmulator::Device {
    UsbEmulator* owner = nullptr;
    std::size_t index = 0;
    LoaderDevice model;
    Node* current = nullptr;  // null while the device is off the bus
    std::vector<std::unique_ptr<Node>> nodes;
    int nextDevnum = 0;  // the address of its next appearance; 0: the bus's next

    explicit Device(const Options& options) : model(options) {}
};

namespace {

// The client's memory could not be read (the program was killed in the
// middle of a request): the request fails, and what was resolved of it is let go.
gboolean Unreadable(UMockdevIoctlClient* client, UMockdevIoctlData* held = nullptr)
{
    if (held != nullptr) umockdev_ioctl_data_unref(held);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
}

// Completes a reap request with `urb`: its status, its length, and for IN
// transfers the bytes that arrived.
void Reap(UMockdevIoctlClient* client, const PendingUrb& urb, int status, const std::uint8_t* bytes = nullptr,
          int length = 0)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (slot == nullptr) {
        Unreadable(client);
        return;
    }
    gulong address = urb.address;
    umockdev_ioctl_data_update(slot, 0, reinterpret_cast<guint8*>(&address), sizeof address);
    UMockdevIoctlData* fields = umockdev_ioctl_data_resolve(slot, 0, sizeof(usbdevfs_urb), nullptr);
    if (fields == nullptr) {
        Unreadable(client, slot);
        return;
    }
    int actual = bytes ? length : (status == 0 ? urb.actualLength : 0);
    umockdev_ioctl_data_update(fields, offsetof(usbdevfs_urb, status), reinterpret_cast<guint8*>(&status),
                               sizeof status);
    umockdev_ioctl_data_update(fields, offsetof(usbdevfs_urb, actual_length), reinterpret_cast<guint8*>(&actual),
                               sizeof actual);
    if (bytes && length > 0) {
        const int offset = urb.control ? 8 : 0;  // a control transfer's data follows its setup packet
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(fields, offsetof(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(offset + length), nullptr);
        if (buffer != nullptr) {
            umockdev_ioctl_data_update(buffer, offset, const_cast<guint8*>(bytes), length);
            umockdev_ioctl_data_unref(buffer);
        }
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(fields);
    umockdev_ioctl_data_unref(slot);
}

}  // namespace

// A client closed its file: what it left in flight goes with it.
void UsbEmulator::ClientVanished(void*, void* client, void* data)
{
    auto& node = *static_cast<UsbEmulator::Node*>(data);
    std::lock_guard<std::mutex> lock(node.device->owner->m_mutex);
    node.clients.erase(static_cast<UMockdevIoctlClient*>(client));
    if (node.claimedBy == client) node.claimedBy = nullptr;
}

// Runs on umockdev's own thread, once for every request of a client.
int UsbEmulator::HandleIoctl(void*, void* clientPointer, void* data)
{
    auto* client = static_cast<UMockdevIoctlClient*>(clientPointer);
    auto& node = *static_cast<UsbEmulator::Node*>(data);
    auto& device = *node.device;
    std::lock_guard<std::mutex> lock(device.owner->m_mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const Millis now = device.owner->Now();
    const bool stale =
        device.current != &node || device.model.Generation() != node.generation || !device.model.Present(now);
    auto& urbs = node.clients[client];

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        if (d == nullptr) return Unreadable(client);
        guint32 caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        umockdev_ioctl_data_unref(d);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
        if (stale) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else if (device.model.faults().refuseOpen || (node.claimedBy != nullptr && node.claimedBy != client)) {
            // As when another program holds the device.
            umockdev_ioctl_client_complete(client, -1, EBUSY);
        } else {
            node.claimedBy = client;
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
        if (node.claimedBy == client) node.claimedBy = nullptr;
        umockdev_ioctl_client_complete(client, stale ? -1 : 0, stale ? ENODEV : 0);
        return TRUE;
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        if (d == nullptr) return Unreadable(client);
        const unsigned endpoint = *reinterpret_cast<const unsigned*>(d->data);
        umockdev_ioctl_data_unref(d);
        if (!stale && endpoint == kEndpointIn) node.inHalted = false;
        umockdev_ioctl_client_complete(client, stale ? -1 : 0, stale ? ENODEV : 0);
        return TRUE;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET: umockdev_ioctl_client_complete(client, stale ? -1 : 0, stale ? ENODEV : 0); return TRUE;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver holds the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        if (stale) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (urbData == nullptr) return Unreadable(client);
        const auto* urb = reinterpret_cast<const usbdevfs_urb*>(urbData->data);
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0 && urb->buffer_length >= 8) {
            // Endpoint 0 takes no claim: any client may ask the standard requests.
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                    static_cast<gsize>(urb->buffer_length), nullptr);
            if (buffer == nullptr) return Unreadable(client, urbData);
            const auto answer = StandardRequest(buffer->data, device.model.Serial());
            umockdev_ioctl_data_unref(buffer);
            PendingUrb pending{urbData->client_addr, urb->buffer_length, 0, true,
                               answer.value_or(std::vector<std::uint8_t>{})};
            umockdev_ioctl_data_unref(urbData);
            if (!answer) {
                umockdev_ioctl_client_complete(client, -1, EPIPE);  // a stall
                return TRUE;
            }
            pending.actualLength = static_cast<int>(pending.answer.size());
            urbs.done.push_back(std::move(pending));
            umockdev_ioctl_client_complete(client, 0, 0);
            device.owner->m_changed.notify_all();
            return TRUE;
        }
        if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != kEndpointOut && urb->endpoint != kEndpointIn) ||
            urb->buffer_length < 0) {
            umockdev_ioctl_data_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        PendingUrb pending{urbData->client_addr, urb->buffer_length, 0, false, {}};
        if (urb->endpoint == kEndpointOut) {
            if (urb->buffer_length > 0) {
                UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                    urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
                if (buffer == nullptr) return Unreadable(client, urbData);
                device.model.Receive(now, buffer->data, static_cast<std::size_t>(urb->buffer_length));
                umockdev_ioctl_data_unref(buffer);
            }
            pending.actualLength = pending.bufferLength;
            urbs.done.push_back(pending);
        } else {
            urbs.inbound.push_back(pending);
        }
        umockdev_ioctl_data_unref(urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
        device.owner->m_changed.notify_all();
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        const gulong address = *reinterpret_cast<const gulong*>(arg->data);
        for (auto* queue : {&urbs.inbound, &urbs.done}) {
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                if (it->address == address) {
                    urbs.discarded.push_back(*it);
                    queue->erase(it);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // A discarded URB must come back, or the host waits for it forever.
        if (!urbs.discarded.empty()) {
            const PendingUrb urb = urbs.discarded.front();
            urbs.discarded.pop_front();
            Reap(client, urb, -ENOENT);
            return TRUE;
        }
        // A transfer the device took before it went (the reset's own frame) completed normally.
        if (!urbs.done.empty()) {
            const PendingUrb urb = urbs.done.front();
            urbs.done.pop_front();
            if (urb.control) {
                Reap(client, urb, 0, urb.answer.data(), static_cast<int>(urb.answer.size()));
            } else {
                Reap(client, urb, 0);
            }
            return TRUE;
        }
        if (stale) {
            // Whatever still waits fails with the device, as on the kernel's
            // bus: with a bus error (EPROTO) before the hub has told the
            // departure; then the device is gone.
            if (!urbs.inbound.empty()) {
                const PendingUrb urb = urbs.inbound.front();
                urbs.inbound.pop_front();
                Reap(client, urb, -EPROTO);
                return TRUE;
            }
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (!urbs.inbound.empty() && (node.inHalted || device.model.StallReady(now))) {
            if (!node.inHalted) device.model.TakeStall();
            node.inHalted = true;
            const PendingUrb urb = urbs.inbound.front();
            urbs.inbound.pop_front();
            Reap(client, urb, -EPIPE);
            return TRUE;
        }
        if (!urbs.inbound.empty()) {
            const std::size_t readable = device.model.Readable(now);
            if (readable > 0) {
                const PendingUrb urb = urbs.inbound.front();
                urbs.inbound.pop_front();
                std::vector<std::uint8_t> bytes(std::min(static_cast<std::size_t>(urb.bufferLength), readable));
                // A transfer ends with the answer's short packet, or when its buffer is full.
                const std::size_t n = device.model.Take(now, bytes.data(), bytes.size());
                Reap(client, urb, 0, bytes.data(), static_cast<int>(n));
                return TRUE;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
    }
}

UsbEmulator::UsbEmulator(const std::vector<Options>& devices) : m_start(std::chrono::steady_clock::now())
{
    // A bus of its own: the ports a program claims on it, and the boards it
    // notes, are this bus's alone, whatever other bus the computer has. Set
    // before the testbed's thread starts, which reads the environment.
    static std::atomic<unsigned> buses{0};
    const std::string scope = "umockdev-" + std::to_string(::getpid()) + "-" + std::to_string(++buses) + "-" +
                              std::to_string(m_start.time_since_epoch().count());
    ::setenv("KORVEL_BUS_SCOPE", scope.c_str(), 1);
    m_testbed = umockdev_testbed_new();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto device = std::make_unique<Device>(devices[i]);
        device->owner = this;
        device->index = i;
        m_devices.push_back(std::move(device));
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto& device : m_devices) {
            if (device->model.Present(Now())) Attach(*device, lock);  // the others arrive later
        }
    }
    m_maintenance = std::thread([this] { Maintain(); });
}

void UsbEmulator::Replace(std::size_t i, const Options& options, bool sameAddress)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Device& device = *m_devices.at(i);
    if (sameAddress && device.current) device.nextDevnum = device.current->devnum;
    device.model.Unplug();
    m_changed.notify_all();
    m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return device.current == nullptr; });
    // Nodes of the old device stay stale: the port's current node is what counts.
    device.model = LoaderDevice(options);
}

UsbEmulator::~UsbEmulator()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_maintenance.join();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The command has ended: nobody listens, so nothing is announced.
        for (auto& device : m_devices) Detach(*device, lock, false);
    }
    g_object_unref(static_cast<UMockdevTestbed*>(m_testbed));
}

std::string UsbEmulator::PortPath(std::size_t i) const { return "1-" + std::to_string(i + 1); }

std::string UsbEmulator::RootDir() const
{
    gchar* dir = umockdev_testbed_get_root_dir(static_cast<UMockdevTestbed*>(m_testbed));
    std::string root(dir);
    g_free(dir);
    return root;
}

Millis UsbEmulator::Now() const
{
    return static_cast<Millis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
}

LoaderDevice& UsbEmulator::Model(std::size_t i) { return m_devices.at(i)->model; }

void UsbEmulator::Attach(Device& device, std::unique_lock<std::mutex>& lock)
{
    auto node = std::make_unique<Node>();
    node->device = &device;
    node->generation = device.model.Generation();
    node->devnum = device.nextDevnum != 0 ? std::exchange(device.nextDevnum, 0) : NextDevnum();
    char devnode[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", node->devnum);
    node->devnode = devnode;
    const bool reused = !m_handled.insert(node->devnode).second;
    const std::string port = PortPath(device.index);
    std::string descriptors = kDescriptors;
    const std::string serial = device.model.Serial();
    if (serial.empty()) descriptors.replace(32, 2, "00");  // iSerialNumber: none
    node->syspath = "/sys/devices/usb1/" + port;
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(&UsbEmulator::HandleIoctl), node.get());
    g_signal_connect(node->handler, "client-vanished", G_CALLBACK(&UsbEmulator::ClientVanished), node.get());
    const std::string description =
        "P: /devices/usb1/" + port + "\nN: " + node->devnode.substr(5) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" +
        node->devnode.substr(17) + "\nE: DEVNAME=" + node->devnode +
        "\nA: busnum=1\\n\nA: devnum=" + std::to_string(node->devnum) + "\\n\nA: speed=12\\n" +
        (serial.empty() ? std::string() : "\nA: serial=" + Escaped(serial) + "\\n") +
        "\nA: bConfigurationValue=1\\n\nA: devpath=" + port.substr(2) + "\\n\nH: descriptors=" + descriptors + "\n";
    Node& added = *node;
    device.current = node.get();
    device.nodes.push_back(std::move(node));

    lock.unlock();
    auto* testbed = static_cast<UMockdevTestbed*>(m_testbed);
    // A number given again (after 126 arrivals): the old appearance's handler
    // goes, as the kernel's node did when that device left.
    if (reused) umockdev_testbed_detach_ioctl(testbed, added.devnode.c_str(), nullptr);
    // The node's handler first, so that the device can be opened the moment it is announced.
    umockdev_testbed_attach_ioctl(testbed, added.devnode.c_str(), added.handler, nullptr);
    SendGuarded([&] { umockdev_testbed_add_from_string(testbed, description.c_str(), nullptr); });
    lock.lock();
    device.model.Announced(Now());
}

int UsbEmulator::NextDevnum()
{
    // As the kernel numbers a bus: the next number after the last one given
    // that no attached device holds, from 2 to 127 and round again (1 is the hub).
    for (int tries = 0; tries < 126; ++tries) {
        const int candidate = m_nextDevnum;
        m_nextDevnum = m_nextDevnum >= 127 ? 2 : m_nextDevnum + 1;
        bool taken = false;
        for (const auto& device : m_devices) taken = taken || (device->current && device->current->devnum == candidate);
        if (!taken) return candidate;
    }
    return m_nextDevnum;
}

void UsbEmulator::Detach(Device& device, std::unique_lock<std::mutex>& lock, bool announce)
{
    Node* node = device.current;
    if (node == nullptr) return;
    device.current = nullptr;

    lock.unlock();
    auto* testbed = static_cast<UMockdevTestbed*>(m_testbed);
    if (announce) {
        SendGuarded([&] { umockdev_testbed_uevent(testbed, node->syspath.c_str(), "remove"); });
        // A client in another process reads the device's sysfs entry as it takes
        // the event: leave it there for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    umockdev_testbed_remove_device(testbed, node->syspath.c_str());
    // The old node keeps its handler: a client that still reaches it is told
    // the device is gone, as the kernel would tell it.
    lock.lock();
}

void UsbEmulator::Maintain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        bool changed = false;
        for (auto& device : m_devices) {
            // A restart or an unplug: the old device leaves the bus.
            if (device->current && device->model.Generation() != device->current->generation) {
                Detach(*device, lock);
                changed = true;
            }
            // Back after its restart, with a new device number.
            if (!device->current && device->model.Present(Now())) {
                Attach(*device, lock);
                changed = true;
            }
        }
        if (changed) m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
}

bool UsbEmulator::WaitSettled(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] {
        for (auto& device : m_devices) {
            if (device->current) {
                if (device->model.Generation() != device->current->generation) return false;  // about to leave
            } else if (!device->model.Unplugged()) {
                return false;  // restarting, or back and about to attach
            }
        }
        return true;
    });
}

}  // namespace devsim
