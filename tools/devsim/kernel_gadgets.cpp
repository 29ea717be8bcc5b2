/*
 * Puts device models on the kernel's USB bus, each behind a configfs gadget on a dummy_hcd
 * controller of its own. Take reserves controllers and builds the gadgets; Start, which must
 * follow, creates the models and threads. For each board one thread feeds host bytes to the model,
 * one sends its answers and one stalls control requests. A maintenance thread binds and unbinds
 * boards as their models restart, leave or arrive. m_mutex guards the models and the bound state
 * and is let go around blocking calls; m_changed wakes the waiting threads.
 */
#include "kernel_gadgets.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace devsim {

namespace fs = std::filesystem;

namespace {

constexpr char kGadgets[] = "/sys/kernel/config/usb_gadget";
// Where each korvel-devsim holds the controllers it took: a lock a controller,
// let go by the system when its holder dies.
constexpr char kLocks[] = "/run/korvel-devsim";
// The loader is a full-speed device: 64-byte packets, as the real board's.
constexpr std::size_t kPacket = 64;

// The function's descriptors: one vendor-specific interface with a bulk OUT
// and a bulk IN endpoint, at full speed (64 bytes) and high speed (512).
struct __attribute__((packed)) Endpoints {
    // Packed, because the kernel reads these as raw bytes: 9 for the interface and 7 for each
    // endpoint, 23 in all.
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio out;
    usb_endpoint_descriptor_no_audio in;
};

// The block written to ep0 in one piece. The kernel reads the sets in the order of the header's
// flags, full speed before high speed, so the fields must keep this order: 12 + 4 + 4 + 23 + 23 =
// 66 bytes.
struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 header;
    __le32 fsCount;
    __le32 hsCount;
    Endpoints fs;
    Endpoints hs;
};

Endpoints EndpointsOf(std::uint16_t packet)
{
    Endpoints e{};
    e.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 0};
    // Bit 7 of the address gives the direction: 0x01 is OUT, 0x81 is IN. FunctionFS numbers its
    // endpoint files in this order, which is why Take opens ep1 for OUT and ep2 for IN.
    e.out = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x01, USB_ENDPOINT_XFER_BULK, packet, 0};
    e.in = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, packet, 0};
    return e;
}

// FunctionFS expects a strings block after the descriptors even when there are none; a header with
// zero counts serves.
struct __attribute__((packed)) NoStrings {
    usb_functionfs_strings_head header;
};

// Writes an attribute that must already exist (there is no O_CREAT), in a single write, since
// configfs takes a value whole.
bool WriteText(const fs::path& file, const std::string& text)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may change errno, and callers report the failed write through Why.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Gives the first line without its newline, or empty text when the file cannot be read.
// HoldIfRefused relies on that to see that a device is not there yet.
std::string ReadText(const fs::path& file)
{
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
}

// Reads errno, so it has to run before another call can change it.
std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// An interrupted read or write is how a stopping bus wakes its threads.
extern "C" void OnWake(int) {}

// The handler holds for the whole process and is installed once, however many buses are made. It
// must be in place before a thread is signalled, because SIGUSR1 ends a process by default.
void InstallWake()
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &OnWake;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
        return sigaction(SIGUSR1, &action, nullptr) == 0;
    }();
    (void)installed;
}

}  // namespace

// One board with what it holds in the kernel. The flags and the -1 descriptors record how far
// setup came, so the destructor knows which mount, link and files to release.
struct KernelGadgets::Gadget {
    std::size_t index = 0;
    std::string udc;   // dummy_udc.N
    std::string port;  // its host-side port, B-1
    int lockFd = -1;
    fs::path dir;      // the gadget in configfs
    std::string name;  // the FunctionFS instance
    fs::path mount;    // where its FunctionFS is mounted
    bool mounted = false;
    bool linked = false;
    bool hasStrings = false;
    int ep0 = -1;
    int epOut = -1;
    int epIn = -1;
    // Empty until Start. Replace builds the new model in the same place, so a reference to it is
    // good only while the lock is held.
    std::optional<LoaderDevice> model;
    bool bound = false;
    // The model's generation when it was bound. Once the model's own number differs, the board has
    // restarted: its traffic stops until Maintain has unbound and bound it again.
    std::uint32_t boundGeneration = 0;
    int holder = -1;  // refuse-open: our own claim on the host side, as another program's
    std::thread out;
    std::thread in;
    std::thread control;
    std::atomic<bool> ended[3] = {false, false, false};  // out, in, control
};

// On failure returns null with the reason in `why`. The partly built bus is then destroyed, which
// releases the controllers and gadgets taken so far.
std::unique_ptr<KernelGadgets> KernelGadgets::Take(std::size_t count, std::string& why)
{
    const char* const kNeeds =
        "this needs the kernel's USB gadget support as root (configfs, libcomposite, usb_f_fs and "
        "dummy_hcd num=N): run it inside scripts/kernel-usb";
    std::error_code ec;
    if (!fs::is_directory(kGadgets, ec)) {
        why = std::string("no ") + kGadgets + "; " + kNeeds;
        return nullptr;
    }
    std::vector<std::pair<int, std::string>> udcs;
    for (const auto& entry : fs::directory_iterator("/sys/class/udc", ec)) {
        const std::string name = entry.path().filename().string();
        // The number is parsed from behind the 10-character prefix, so sorting puts dummy_udc.2
        // before dummy_udc.10.
        if (name.rfind("dummy_udc.", 0) == 0) udcs.emplace_back(std::atoi(name.c_str() + 10), name);
    }
    std::sort(udcs.begin(), udcs.end());
    ::mkdir(kLocks, 0700);
    InstallWake();
    std::unique_ptr<KernelGadgets> bus(new KernelGadgets());
    for (const auto& [number, udc] : udcs) {
        if (bus->m_gadgets.size() == count) break;
        const std::string lockPath = std::string(kLocks) + "/" + udc + ".lock";
        // A flock belongs to the open file. Close-on-exec keeps a program started from here from
        // inheriting it and holding the controller on.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        auto gadget = std::make_unique<Gadget>();
        gadget->lockFd = fd;
        gadget->udc = udc;
        // Counts the controllers taken, not their numbers: if dummy_udc.0 is busy, dummy_udc.1
        // becomes board 0.
        gadget->index = bus->m_gadgets.size();
        // The controller's host half: its root hub is bus B, the board on its port 1.
        for (const auto& entry :
             fs::directory_iterator("/sys/devices/platform/dummy_hcd." + std::to_string(number), ec)) {
            const std::string name = entry.path().filename().string();
            // "usb3" gives port "3-1".
            if (name.rfind("usb", 0) == 0 && name.size() > 3) gadget->port = name.substr(3) + "-1";
        }
        if (gadget->port.empty()) {
            ::close(fd);
            continue;
        }
        // A korvel-devsim that was killed may have left its gadget on this controller.
        for (const auto& entry : fs::directory_iterator(kGadgets, ec)) {
            // Writing an empty line to UDC detaches a gadget. This controller's lock is already
            // ours, so no running holder of it loses its board.
            if (ReadText(entry.path() / "UDC") == udc) WriteText(entry.path() / "UDC", "\n");
        }
        bus->m_gadgets.push_back(std::move(gadget));
    }
    if (bus->m_gadgets.size() < count) {
        why = "only " + std::to_string(bus->m_gadgets.size()) + " of the " + std::to_string(count) +
              " device controllers asked for are free (dummy_hcd num=" + std::to_string(udcs.size()) + "); " + kNeeds;
        return nullptr;
    }
    // Each board's gadget, ready to be put on its controller.
    for (auto& owned : bus->m_gadgets) {
        Gadget& g = *owned;
        // Process id and index keep the names of running processes apart: process 1234 calls its
        // second board korvel1234_1.
        g.name = "korvel" + std::to_string(::getpid()) + "_" + std::to_string(g.index);
        g.dir = fs::path(kGadgets) / g.name;
        g.mount = fs::path(kLocks) / g.name;
        const fs::path function = g.dir / "functions" / ("ffs." + g.name);
        // The chain stops at the first step that fails, so errno still belongs to that step when
        // Why reads it. Directories come before the attributes inside them.
        const bool made = ::mkdir(g.dir.c_str(), 0755) == 0 && WriteText(g.dir / "idVendor", "0x0483") &&
                          WriteText(g.dir / "idProduct", "0x5757") && WriteText(g.dir / "bcdDevice", "0x0100") &&
                          WriteText(g.dir / "bcdUSB", "0x0200") && WriteText(g.dir / "max_speed", "full-speed") &&
                          ::mkdir((g.dir / "configs" / "c.1").c_str(), 0755) == 0 &&
                          WriteText(g.dir / "configs" / "c.1" / "MaxPower", "100") &&
                          WriteText(g.dir / "configs" / "c.1" / "bmAttributes", "0x80") &&
                          ::mkdir(function.c_str(), 0755) == 0;
        if (!made) {
            why = Why("cannot make the gadget " + g.dir.string());
            return nullptr;
        }
        g.linked = ::symlink(function.c_str(), (g.dir / "configs" / "c.1" / ("ffs." + g.name)).c_str()) == 0;
        ::mkdir(g.mount.c_str(), 0700);
        // The mount source must be the instance's name, the part after "ffs.", because FunctionFS
        // finds its function by it.
        g.mounted = ::mount(g.name.c_str(), g.mount.c_str(), "functionfs", 0, nullptr) == 0;
        if (!g.linked || !g.mounted) {
            why = Why("cannot set up FunctionFS for " + g.name);
            return nullptr;
        }
        g.ep0 = ::open((g.mount / "ep0").c_str(), O_RDWR | O_CLOEXEC);
        Descriptors descriptors{};
        descriptors.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
        descriptors.header.length = sizeof descriptors;
        descriptors.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
        // Three descriptors for each speed: the interface and its two endpoints.
        descriptors.fsCount = 3;
        descriptors.hsCount = 3;
        descriptors.fs = EndpointsOf(kPacket);
        descriptors.hs = EndpointsOf(512);
        NoStrings strings{};
        strings.header.magic = FUNCTIONFS_STRINGS_MAGIC;
        strings.header.length = sizeof strings;
        // Descriptors first, then strings: the endpoint files opened below appear only when
        // FunctionFS has accepted both.
        if (g.ep0 < 0 || ::write(g.ep0, &descriptors, sizeof descriptors) != sizeof descriptors ||
            ::write(g.ep0, &strings, sizeof strings) != sizeof strings) {
            why = Why("cannot give FunctionFS the descriptors of " + g.name);
            return nullptr;
        }
        g.epOut = ::open((g.mount / "ep1").c_str(), O_RDWR | O_CLOEXEC);
        g.epIn = ::open((g.mount / "ep2").c_str(), O_RDWR | O_CLOEXEC);
        if (g.epOut < 0 || g.epIn < 0) {
            why = Why("cannot open the endpoints of " + g.name);
            return nullptr;
        }
    }
    return bus;
}

bool KernelGadgets::Start(const std::vector<Options>& devices, std::string& why)
{
    if (devices.size() != m_gadgets.size()) {
        why = "one board for each controller";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The models must exist before the threads start, since those use them without checking.
        for (std::size_t i = 0; i < devices.size(); ++i) m_gadgets[i]->model.emplace(devices[i]);
    }
    for (auto& owned : m_gadgets) {
        Gadget& g = *owned;
        // Capturing the reference is sound because the gadget is held by pointer and the
        // destructor joins the thread before freeing it.
        g.out = std::thread([this, &g] {
            ReadRequests(g);
            g.ended[0] = true;
        });
        g.in = std::thread([this, &g] {
            SendAnswers(g);
            g.ended[1] = true;
        });
        g.control = std::thread([this, &g] {
            ServeControl(g);
            g.ended[2] = true;
        });
    }
    m_maintenance = std::thread([this] { Maintain(); });
    return true;
}

KernelGadgets::~KernelGadgets()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Maintain goes first, so that nothing binds a board again while the gadgets are taken apart.
    if (m_maintenance.joinable()) m_maintenance.join();
    for (auto& owned : m_gadgets) {
        Gadget& g = *owned;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (g.bound) Unbind(g, lock);
        }
        // Threads blocked in a read or write of the endpoints wake to a signal.
        std::thread* const threads[] = {&g.out, &g.in, &g.control};
        for (int k = 0; k < 3; ++k) {
            // One signal is not enough: it may land just before the thread blocks and be lost. It
            // is repeated each millisecond until the thread reports its end. Without Start the
            // threads are not joinable and this is skipped.
            while (threads[k]->joinable() && !g.ended[k]) {
                ::pthread_kill(threads[k]->native_handle(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (threads[k]->joinable()) threads[k]->join();
        }
        for (const int fd : {g.epIn, g.epOut, g.ep0}) {
            if (fd >= 0) ::close(fd);
        }
        if (g.mounted) ::umount2(g.mount.c_str(), MNT_DETACH);
        ::rmdir(g.mount.c_str());
        // configfs removes from the inside out: the link first, then the configuration and the
        // function, and the gadget last.
        if (g.linked) ::unlink((g.dir / "configs" / "c.1" / ("ffs." + g.name)).c_str());
        ::rmdir((g.dir / "configs" / "c.1").c_str());
        ::rmdir((g.dir / "functions" / ("ffs." + g.name)).c_str());
        if (g.hasStrings) ::rmdir((g.dir / "strings" / "0x409").c_str());
        ::rmdir(g.dir.c_str());
        // Let go last, so the next process to take this controller finds it without our gadget.
        if (g.lockFd >= 0) ::close(g.lockFd);
    }
}

std::string KernelGadgets::PortPath(std::size_t i) const { return m_gadgets.at(i)->port; }

Millis KernelGadgets::Now() const
{
    return static_cast<Millis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
}

// Needs Start to have run; Bus::With calls it with the mutex held.
LoaderDevice& KernelGadgets::Model(std::size_t i) { return *m_gadgets.at(i)->model; }

void KernelGadgets::Replace(std::size_t i, const Options& options, bool)
{
    // The kernel gives addresses; a board cannot ask for its predecessor's.
    std::unique_lock<std::mutex> lock(m_mutex);
    Gadget& g = *m_gadgets.at(i);
    g.model->Unplug();
    m_changed.notify_all();
    // Waiting releases the lock, which Maintain needs to unbind the unplugged board. Without the
    // wait a new model with the same generation could take over the old binding unnoticed. After 5
    // seconds the replacement goes ahead anyway.
    m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return !g.bound; });
    g.model.emplace(options);
}

// Enters and leaves with the lock held but drops it for the configfs writes. Serial and generation
// are copied first: if the model restarts meanwhile, its generation no longer matches and Maintain
// binds it afresh.
bool KernelGadgets::Bind(Gadget& g, std::unique_lock<std::mutex>& lock)
{
    const std::string serial = g.model->Serial();
    const std::uint32_t generation = g.model->Generation();
    lock.unlock();
    // A board with no serial number has no strings at all (iSerialNumber 0).
    const fs::path strings = g.dir / "strings" / "0x409";
    bool ok = true;
    if (serial.empty() && g.hasStrings) {
        // If the removal fails, the flag stays true and the directory is still removed at the end.
        g.hasStrings = ::rmdir(strings.c_str()) != 0;
    } else if (!serial.empty()) {
        if (!g.hasStrings) g.hasStrings = ::mkdir(strings.c_str(), 0755) == 0;
        ok = g.hasStrings && WriteText(strings / "manufacturer", "Korvel devsim") &&
             WriteText(strings / "product", "Loader model") && WriteText(strings / "serialnumber", serial);
    }
    // Naming the controller attaches the board, so the strings must be written by now; the host
    // reads them as it enumerates.
    ok = ok && WriteText(g.dir / "UDC", g.udc);
    if (!ok) std::fprintf(stderr, "korvel-devsim: %s\n", Why("cannot put " + g.name + " on " + g.udc).c_str());
    lock.lock();
    if (!ok) return false;
    g.bound = true;
    g.boundGeneration = generation;
    g.model->Announced(Now());
    m_changed.notify_all();
    return true;
}

void KernelGadgets::Unbind(Gadget& g, std::unique_lock<std::mutex>& lock)
{
    // Cleared before the lock is let go, so the reading and sending threads leave the model alone
    // while the board is being detached.
    g.bound = false;
    const int holder = std::exchange(g.holder, -1);
    lock.unlock();
    if (holder >= 0) ::close(holder);
    WriteText(g.dir / "UDC", "\n");
    lock.lock();
    m_changed.notify_all();
}

void KernelGadgets::HoldIfRefused(Gadget& g)
{
    // Another program holding the board: ours, through the host's usbfs, as soon as the kernel has configured it.
    const fs::path device = fs::path("/sys/bus/usb/devices") / g.port;
    const std::string bus = ReadText(device / "busnum");
    const std::string number = ReadText(device / "devnum");
    // Not enumerated or configured yet: return without a claim, and Maintain tries again on a
    // later round.
    if (bus.empty() || number.empty() || ReadText(device / "bConfigurationValue").empty()) return;
    char node[64];
    // usbfs pads both numbers to three digits: bus 3, device 7 is /dev/bus/usb/003/007.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()), std::atoi(number.c_str()));
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    unsigned interface = 0;
    if (::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        ::close(fd);
        return;
    }
    // The claim lasts as long as this descriptor is open; Unbind closes it. No lock is needed,
    // since only the maintenance thread uses `holder` until the destructor has joined it.
    g.holder = fd;
}

void KernelGadgets::Maintain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        for (auto& owned : m_gadgets) {
            Gadget& g = *owned;
            const Millis now = Now();
            // A restart or an unplug: the board leaves the bus.
            if (g.bound && (g.model->Generation() != g.boundGeneration || !g.model->Present(now))) Unbind(g, lock);
            // Back after its restart, or arriving: the kernel enumerates it afresh.
            // A bind that failed is said, and tried again at the next look.
            if (!g.bound && !m_stopping && g.model->Present(now)) Bind(g, lock);
            if (g.bound && g.holder < 0 && g.model->faults().refuseOpen) {
                lock.unlock();
                HoldIfRefused(g);
                lock.lock();
            }
        }
        // Looks again after 2 ms at the latest, as a model's presence changes with time and not
        // only on a notification.
        m_changed.wait_for(lock, std::chrono::milliseconds(2));
    }
}

void KernelGadgets::ReadRequests(Gadget& g)
{
    // One packet a read: a transfer that fills whole packets ends with no short
    // one, and a longer read would wait for the next request's bytes.
    std::uint8_t packet[kPacket];
    for (;;) {
        const ssize_t n = ::read(g.epOut, packet, sizeof packet);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        if (n < 0) {
            // Off the bus (ESHUTDOWN and the like): the next read waits for the next binding.
            lock.unlock();
            // The pause keeps a read that fails at once from spinning while the board is off the
            // bus.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const Millis now = Now();
        // Bytes sent to a board that has since restarted or left are dropped, so they cannot reach
        // its next generation. An empty packet carries nothing for the model.
        if (n > 0 && g.bound && g.model->Generation() == g.boundGeneration && g.model->Present(now)) {
            g.model->Receive(now, packet, static_cast<std::size_t>(n));
            m_changed.notify_all();
        }
    }
}

void KernelGadgets::SendAnswers(Gadget& g)
{
    // Answers are copied here under the lock and written without it, so a slow host does not hold
    // up the model.
    std::vector<std::uint8_t> bytes;
    for (;;) {
        bool stall = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                if (m_stopping) return;
                const Millis now = Now();
                if (g.bound && g.model->Generation() == g.boundGeneration && g.model->Present(now)) {
                    // A due stall goes ahead of readable bytes, and taking it makes it happen
                    // once.
                    if (g.model->StallReady(now)) {
                        g.model->TakeStall();
                        stall = true;
                        break;
                    }
                    const std::size_t readable = g.model->Readable(now);
                    if (readable > 0) {
                        // At most 4096 bytes a write: 5000 readable bytes go out as 4096 and then,
                        // if no more come, 904. The second resize trims to what Take delivered.
                        bytes.resize(std::min<std::size_t>(readable, 4096));
                        bytes.resize(g.model->Take(now, bytes.data(), bytes.size()));
                        break;
                    }
                    if (const auto next = g.model->NextAnswerAt(); next && *next > now) {
                        // Sleeps until the next answer is due: at 1000 with an answer for 1300,
                        // 300 ms. A notification ends the wait early, and everything is checked
                        // again.
                        m_changed.wait_for(lock, std::chrono::milliseconds(*next - now));
                        continue;
                    }
                }
                m_changed.wait_for(lock, std::chrono::milliseconds(20));
            }
        }
        if (stall) {
            // A read on an IN endpoint halts it, as the device's stall; it stays
            // halted until the host clears it.
            std::uint8_t ignored = 0;
            const ssize_t halted = ::read(g.epIn, &ignored, 1);
            (void)halted;
            continue;
        }
        // Blocks until the host has read it all; fails when the board leaves the bus meanwhile.
        const ssize_t sent = ::write(g.epIn, bytes.data(), bytes.size());
        (void)sent;
    }
}

void KernelGadgets::ServeControl(Gadget& g)
{
    // Requests to the interface on endpoint 0: the loader knows none, and stalls them.
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = ::read(g.ep0, events, sizeof events);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
        }
        if (n < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // One read can return several events; the byte count divided by the event size says how
        // many.
        for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof events[0]); ++k) {
            if (events[k].type != FUNCTIONFS_SETUP) continue;
            std::uint8_t ignored = 0;
            // Moving data against the request's direction is how FunctionFS is told to stall: a
            // read for an IN request, a write for an OUT one.
            const ssize_t stalled = (events[k].u.setup.bRequestType & USB_DIR_IN) ? ::read(g.ep0, &ignored, 0)
                                                                                  : ::write(g.ep0, &ignored, 0);
            (void)stalled;
        }
    }
}

}  // namespace devsim
