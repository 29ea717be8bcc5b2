// A test build of Taphel's WinUSB table: devices of the loader model behind
// SetupAPI and WinUSB calls as Windows answers them, on real time (the
// program that loads this runs as shipped). Configured by the environment:
//   KORVEL_FAKE_WINUSB  "count=2;mode=loader;state=DIR;block-refuse=2;..."
// with the emulated device's faults and these of Windows:
//   detail-gone=N        the first N detail queries fail: the device left after the listing
//   no-winusb            there is no WinUSB at all (the table is not found)
//   deny-open            CreateFileW fails with ERROR_ACCESS_DENIED (another program holds it)
//   init-error=E         WinUsb_Initialize fails with E (not-connected, no-such-device, not-winusb)
//   no-settings          WinUsb_QueryInterfaceSettings fails
//   no-bulk              the interface's pipes are interrupt pipes
//   packet=N             the bulk pipes' maximum packet size (64; 512 at high speed)
//   transfer-error=K:E   the write of block K fails with E (not-connected, bad-command),
//                        and every transfer after it
//   stall=K              the OUT pipe stalls at the write of block K (ERROR_GEN_FAILURE)
//                        and stays stalled until WinUsb_ResetPipe
//   write-timeout=K      the write of block K is not taken: it fails with ERROR_SEM_TIMEOUT
//                        once the OUT pipe's PIPE_TRANSFER_TIMEOUT has passed
//   serials              device K shows the serial number 000K (in its device path,
//                        as Windows puts it there), subject to the loader-serial faults
//   K:FAULT              a device fault (loader_device's) on device K alone
//   K:arrive=MS          device K is plugged in MS ms after the epoch
//   epoch=MS             the time all processes count from (steady clock, in ms):
//                        every process of a station sees the same arrivals
//   tips-log=FILE        at each ping the host sends, a line with the number of
//                        tips the process shows then (a window's tip must be
//                        gone before its procedure's first frame)
// As WinUSB does (RAW_IO off), a read takes whole packets from the device
// and keeps on the host what does not fit the caller's buffer; FlushPipe
// drops only that, never what the device still has queued. Open handles are
// counted (winusb_fake.h). DIR/memory.bin (DIR/<k>/ with several devices) is
// loaded at the start and, with wire.log, written at the end when a frame
// reached the device.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_spec.h"
#include "loader_device.h"
#include "winusb_api.h"
#include "winusb_fake.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// kNoSuchDevice, which the cross compiler's headers lack.
constexpr DWORD kNoSuchDevice = 433;

// One emulated device. Its index in Fake::m_devices is its identity in listings and handles.
struct Device {
    explicit Device(devsim::Options options) : model(std::move(options)) {}
    devsim::LoaderDevice model;
    // Where its memory and wire log are kept; empty means that nothing is loaded or saved.
    fs::path state;
    std::wstring location;  // stays across a restart
};

// What a handle from CreateFile points to. It notes the device's generation at the opening, so a
// restart makes the handle stale though the index still fits.
struct File {
    std::size_t device;
    std::uint32_t generation;
};

// What a WinUSB interface handle points to. It copies the index and generation from the File and
// keeps no pointer to it.
struct Usb {
    std::size_t device = 0;
    std::uint32_t generation = 0;
    ULONG timeout[2] = {0, 0};         // out, in; 0: none
    std::vector<std::uint8_t> cached;  // read from the device, not yet handed to the caller
    // Belongs to this handle, so a new Initialize starts without the stall, unlike m_failing,
    // which all handles share.
    bool outStalled = false;
};

// The devices present when the listing was made. One may leave afterwards, so later calls check
// presence again.
struct Listing {
    std::vector<std::size_t> devices;
};

class Fake {
public:
    Fake();
    ~Fake();
    void Configure(const std::string& config);
    void SaveState();
    devsim::Millis Now() const
    {
        return static_cast<devsim::Millis>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count());
    }
    std::wstring Path(std::size_t device) const
    {
        // A device with a serial number has it as its instance's name, the
        // same across its restarts; one without gets a name Windows makes up.
        const std::string serial = m_devices[device]->model.Serial();
        if (!serial.empty()) {
            return L"\\\\?\\usb#vid_0483&pid_5757#" + std::wstring(serial.begin(), serial.end()) +
                   L"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        }
        wchar_t path[160];
        std::swprintf(path, 160,
                      L"\\\\?\\usb#vid_0483&pid_5757#6&2f3a9c1&%u&%zu#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                      m_devices[device]->model.Generation(), device + 1);
        return path;
    }
    bool Live(std::size_t device, std::uint32_t generation)
    {
        auto& model = m_devices[device]->model;
        return model.Generation() == generation && model.Present(Now());
    }

    // Handles keep indices into this list, not pointers. Configure replaces the list, so handles
    // opened before it must not be used after it.
    std::vector<std::unique_ptr<Device>> m_devices;
    unsigned m_detailGone = 0;
    bool m_denyOpen = false;
    DWORD m_initError = 0;
    bool m_noSettings = false;
    bool m_noBulk = false;
    USHORT m_packet = 64;
    // Blocks are numbered from 1, so 0 here, and in the two block numbers below, switches the
    // fault off.
    std::uint32_t m_failAtBlock = 0;
    DWORD m_failError = 0;
    // Set by the first transfer error and cleared only by Configure; until then reads and writes
    // fail on every device.
    bool m_failing = false;
    std::uint32_t m_stallAtBlock = 0;
    std::uint32_t m_timeoutAtBlock = 0;
    // Counts block writes across all devices and handles, including those that a fault then fails.
    std::uint32_t m_blocks = 0;
    fs::path m_tipsLog;
    // Configure leaves these counts alone, so a handle opened before it still shows as open.
    winusbfake::Handles m_open;
    std::mutex m_lock;

private:
    Clock::time_point m_start = Clock::now();
};

// Empty parts are dropped, so "a;;b;" gives "a" and "b", and an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, by);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

Fake::Fake()
{
    const char* config = std::getenv("KORVEL_FAKE_WINUSB");
    // An unset variable acts as an empty configuration, which gives one device with the model's
    // default options.
    Configure(config ? config : "");
}

DWORD ErrorNamed(const std::string& name)
{
    if (name == "no-such-device") return kNoSuchDevice;
    if (name == "bad-command") return ERROR_BAD_COMMAND;
    if (name == "not-winusb") return ERROR_INVALID_FUNCTION;
    // Stands for "not-connected", for an empty name and for any name not listed above.
    return ERROR_DEVICE_NOT_CONNECTED;
}

std::uint32_t Number(const std::string& item, std::size_t from)
{
    // Text that is not a number, and negative numbers, become 0. For "count=2" the offset 6 skips
    // the key and gives 2.
    return static_cast<std::uint32_t>(std::max(0, std::atoi(item.c_str() + from)));
}

void Fake::Configure(const std::string& config)
{
    SaveState();
    m_devices.clear();
    m_detailGone = 0;
    m_denyOpen = m_noSettings = m_noBulk = m_failing = false;
    m_initError = m_failError = 0;
    m_packet = 64;
    m_failAtBlock = m_stallAtBlock = m_timeoutAtBlock = m_blocks = 0;
    m_tipsLog.clear();
    m_start = Clock::now();
    devsim::Options options;
    std::size_t count = 1;
    fs::path state;
    bool serials = false;
    std::vector<std::pair<std::size_t, std::string>> own;  // K:FAULT
    for (const std::string& item : Split(config, ';')) {
        std::string error;
        const std::size_t colon = item.find(':');
        const std::size_t equals = item.find('=');
        if (colon != std::string::npos && colon > 0 && (equals == std::string::npos || colon < equals) &&
            item.find_first_not_of("0123456789") == colon) {
            own.emplace_back(Number(item, 0), item.substr(colon + 1));
        } else if (item == "serials") {
            serials = true;
        } else if (item.rfind("epoch=", 0) == 0) {
            m_start = Clock::time_point(std::chrono::milliseconds(std::atoll(item.c_str() + 6)));
        } else if (item.rfind("count=", 0) == 0) {
            count = Number(item, 6);
        } else if (item == "mode=loader") {
            options.mode = devsim::Mode::Loader;
        } else if (item == "mode=firmware") {
            options.mode = devsim::Mode::Firmware;
        } else if (item.rfind("state=", 0) == 0) {
            state = item.substr(6);
        } else if (item.rfind("detail-gone=", 0) == 0) {
            m_detailGone = Number(item, 12);
        } else if (item == "no-winusb") {
            // read where the transport asks for the table
        } else if (item == "deny-open") {
            m_denyOpen = true;
        } else if (item.rfind("init-error=", 0) == 0) {
            m_initError = ErrorNamed(item.substr(11));
        } else if (item == "no-settings") {
            m_noSettings = true;
        } else if (item == "no-bulk") {
            m_noBulk = true;
        } else if (item.rfind("packet=", 0) == 0) {
            m_packet = static_cast<USHORT>(Number(item, 7));
        } else if (item.rfind("stall=", 0) == 0) {
            m_stallAtBlock = Number(item, 6);
        } else if (item.rfind("tips-log=", 0) == 0) {
            m_tipsLog = item.substr(9);
        } else if (item.rfind("write-timeout=", 0) == 0) {
            m_timeoutAtBlock = Number(item, 14);
        } else if (item.rfind("transfer-error=", 0) == 0) {
            const auto parts = Split(item.substr(15), ':');
            m_failAtBlock = parts.empty() ? 0 : Number(parts[0], 0);
            m_failError = ErrorNamed(parts.size() > 1 ? parts[1] : "");
        } else {
            devsim::ApplyFault(item, options, error);
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        devsim::Options mine = options;
        if (serials) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "%04zu", k + 1);
            mine.serial = serial;
        }
        for (const auto& [device, fault] : own) {
            std::string error;
            if (device != k + 1) continue;
            if (fault.rfind("arrive=", 0) == 0) {
                mine.arriveAtMs = Number(fault, 7);
            } else {
                devsim::ApplyFault(fault, mine, error);
            }
        }
        const fs::path dir = state.empty() ? fs::path() : count == 1 ? state : state / std::to_string(k + 1);
        if (!dir.empty()) {
            std::ifstream in(dir / "memory.bin", std::ios::binary);
            std::vector<std::uint8_t> flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (flash.size() == devsim::kFlashSize) mine.initialFlash = std::move(flash);
        }
        auto device = std::make_unique<Device>(mine);
        device->state = dir;
        device->location = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + std::to_wstring(k + 1) + L")";
        m_devices.push_back(std::move(device));
    }
}

// Called before a new configuration and at destruction. Both files are rewritten whole, so the
// wire log covers the current configuration alone.
void Fake::SaveState()
{
    for (const auto& device : m_devices) {
        // A device this process never spoke to is left as it is: each
        // process has its own fake, and a station's workers each write theirs.
        if (device->state.empty() || device->model.wire().empty()) continue;
        // The error-code form does not throw, which matters because this also runs from the
        // destructor.
        std::error_code ec;
        fs::create_directories(device->state, ec);
        std::ofstream memory(device->state / "memory.bin", std::ios::binary | std::ios::trunc);
        memory.write(reinterpret_cast<const char*>(device->model.flash().data()),
                     static_cast<std::streamsize>(device->model.flash().size()));
        std::ofstream wire(device->state / "wire.log", std::ios::binary | std::ios::trunc);
        for (const auto& record : device->model.wire()) wire << devsim::WireLine(record) << '\n';
    }
}

Fake::~Fake() { SaveState(); }

// Built at the first call, which is when the environment is read. Its destructor saves the state
// when the statics are destroyed.
Fake& TheFake()
{
    static Fake fake;
    return fake;
}

BOOL Failed(DWORD error)
{
    ::SetLastError(error);
    return FALSE;
}

HDEVINFO WINAPI GetClassDevs(const GUID*, PCWSTR, HWND, DWORD)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    // The set handle is really a pointer to this Listing, which DestroyDeviceInfoList deletes.
    // With no device present the listing is empty, not an error.
    auto* listing = new Listing;
    ++fake.m_open.listings;
    for (std::size_t k = 0; k < fake.m_devices.size(); ++k) {
        if (fake.m_devices[k]->model.Present(fake.Now())) listing->devices.push_back(k);
    }
    return reinterpret_cast<HDEVINFO>(listing);
}

BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data)
{
    const auto* listing = reinterpret_cast<Listing*>(set);
    // Tells the caller that the enumeration is over; an empty listing answers so at index 0.
    if (index >= listing->devices.size()) return Failed(ERROR_NO_MORE_ITEMS);
    // Carries the device's index to GetDeviceInterfaceDetail. It can differ from the listing's: if
    // only the second device is present, index 0 yields 1 here.
    data->Reserved = listing->devices[index];
    return TRUE;
}

BOOL WINAPI GetDeviceInterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD needed,
                                     PSP_DEVINFO_DATA info)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    const std::size_t device = data->Reserved;
    // Any detail query uses up one failure, even one that only asks for the size: with
    // detail-gone=1 the first size query fails and the next succeeds.
    if (fake.m_detailGone > 0) {
        --fake.m_detailGone;
        return Failed(kNoSuchDevice);
    }
    if (!fake.m_devices[device]->model.Present(fake.Now())) return Failed(kNoSuchDevice);
    const std::wstring path = fake.Path(device);
    // The fixed part before the path plus the path with its terminator: a path of 80 characters
    // needs 4 + 81 * 2 = 166 bytes.
    const DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                              (path.size() + 1) * sizeof(wchar_t));
    if (needed) *needed = required;
    // The usual first call passes no buffer, fails here and has already received the size it needs
    // for the second.
    if (detail == nullptr || size < required) return Failed(ERROR_INSUFFICIENT_BUFFER);
    // As in SetupAPI, cbSize is the size of the fixed structure, not of the buffer that was
    // allocated.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Failed(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    // Hands the index on to GetDeviceRegistryProperty, which has no other way to know the device.
    if (info) info->Reserved = device;
    return TRUE;
}

BOOL WINAPI GetDeviceRegistryProperty(HDEVINFO, PSP_DEVINFO_DATA info, DWORD property, PDWORD, PBYTE buffer, DWORD size,
                                      PDWORD)
{
    if (property != SPDRP_LOCATION_PATHS) return Failed(ERROR_INVALID_DATA);
    const std::wstring& location = TheFake().m_devices[info->Reserved]->location;
    // The property is a list of strings that ends with an empty one, hence two terminators: the 38
    // characters ending in "USB(1)" take (38 + 2) * 2 = 80 bytes. The memset below writes both
    // terminators.
    const DWORD bytes = static_cast<DWORD>((location.size() + 2) * sizeof(wchar_t));  // a list of one
    if (size < bytes) return Failed(ERROR_INSUFFICIENT_BUFFER);
    std::memset(buffer, 0, bytes);
    std::memcpy(buffer, location.c_str(), location.size() * sizeof(wchar_t));
    return TRUE;
}

BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    --fake.m_open.listings;
    delete reinterpret_cast<Listing*>(set);
    return TRUE;
}

HANDLE WINAPI CreateFile(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    for (std::size_t k = 0; k < fake.m_devices.size(); ++k) {
        // The path is compared with the device's current one, so a path listed before a restart
        // matches nothing and ends as ERROR_FILE_NOT_FOUND.
        if (fake.Path(k) != path || !fake.m_devices[k]->model.Present(fake.Now())) continue;
        if (fake.m_denyOpen || fake.m_devices[k]->model.faults().refuseOpen) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Counted only on success; CloseFile takes it back and deletes the File.
        ++fake.m_open.files;
        return reinterpret_cast<HANDLE>(new File{k, fake.m_devices[k]->model.Generation()});
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI CloseFile(HANDLE file)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    --fake.m_open.files;
    delete reinterpret_cast<File*>(file);
    return TRUE;
}

BOOL WINAPI Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE usb)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    const auto* f = reinterpret_cast<File*>(file);
    // The configured error comes first, so it is reported even if the device has left.
    if (fake.m_initError != 0) return Failed(fake.m_initError);
    if (!fake.Live(f->device, f->generation)) return Failed(ERROR_DEVICE_NOT_CONNECTED);
    ++fake.m_open.usb;
    // Starts with no time-outs, an empty cache and no stall; Free deletes it.
    auto* handle = new Usb;
    handle->device = f->device;
    handle->generation = f->generation;
    *usb = handle;
    return TRUE;
}

BOOL WINAPI Free(WINUSB_INTERFACE_HANDLE usb)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    --fake.m_open.usb;
    delete static_cast<Usb*>(usb);
    return TRUE;
}

BOOL WINAPI QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE, UCHAR index, PUSB_INTERFACE_DESCRIPTOR descriptor)
{
    // The interface has a single setting, number 0.
    if (index != 0) return Failed(ERROR_NO_MORE_ITEMS);
    if (TheFake().m_noSettings) return Failed(ERROR_GEN_FAILURE);
    *descriptor = {};
    descriptor->bLength = sizeof *descriptor;
    // Matches QueryPipe, which answers for the indices 0 and 1.
    descriptor->bNumEndpoints = 2;
    descriptor->bInterfaceClass = 0xFF;
    return TRUE;
}

BOOL WINAPI QueryPipe(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR index, PWINUSB_PIPE_INFORMATION pipe)
{
    if (index > 1) return Failed(ERROR_NO_MORE_ITEMS);
    pipe->PipeType = TheFake().m_noBulk ? UsbdPipeTypeInterrupt : UsbdPipeTypeBulk;
    // Index 0 is the OUT pipe and index 1 the IN pipe; in USB endpoint addresses the bit 0x80
    // marks the IN direction.
    pipe->PipeId = index == 0 ? 0x01 : 0x81;
    pipe->MaximumPacketSize = TheFake().m_packet;
    pipe->Interval = 0;
    return TRUE;
}

BOOL WINAPI SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG policy, ULONG length, PVOID value)
{
    // Other policies are accepted and have no effect, so a caller that sets them carries on.
    if (policy != PIPE_TRANSFER_TIMEOUT || length != sizeof(ULONG)) return TRUE;
    // Stored by direction: pipe 0x01 sets timeout[0] for writes, pipe 0x81 sets timeout[1] for
    // reads.
    static_cast<Usb*>(usb)->timeout[pipe & 0x80 ? 1 : 0] = *static_cast<ULONG*>(value);
    return TRUE;
}

// Visible tips of this process: a window's control 1005 that shows.
BOOL CALLBACK CountTip(HWND window, LPARAM count)
{
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    HWND tip = owner == ::GetCurrentProcessId() ? ::GetDlgItem(window, 1005) : nullptr;
    if (tip && ::IsWindowVisible(tip)) ++*reinterpret_cast<int*>(count);
    return TRUE;
}

BOOL WINAPI WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR, PUCHAR buffer, ULONG length, PULONG sent, LPOVERLAPPED)
{
    Fake& fake = TheFake();
    // Runs before any fault is considered, so a ping that then fails is logged as well, and before
    // m_lock is taken, so the lock is not held while windows are enumerated. The length is tested
    // first because the third byte tells the kind of frame.
    if (!fake.m_tipsLog.empty() && length > 2 && buffer[2] == 0x01) {
        int shown = 0;
        ::EnumWindows(&CountTip, reinterpret_cast<LPARAM>(&shown));
        std::ofstream(fake.m_tipsLog, std::ios::app) << shown << "\n";
    }
    auto* usb = static_cast<Usb*>(handle);
    *sent = 0;
    ULONG waitMs = 0;
    {
        // The inner scope frees the lock before the wait at the end, so other calls go on while
        // this write is stuck.
        std::lock_guard lock(fake.m_lock);
        if (fake.m_failing) return Failed(fake.m_failError);
        if (usb->outStalled) return Failed(ERROR_GEN_FAILURE);
        const bool block = length > 2 && buffer[2] == 0xC1;
        // A write sent again counts as a new block: with stall=2 the second block stalls, and its
        // repeat after ResetPipe is number 3 and goes through.
        const std::uint32_t number = block ? ++fake.m_blocks : 0;
        if (block && number == fake.m_failAtBlock) {
            // From here on the check at the top of WritePipe and ReadPipe answers with the same
            // error.
            fake.m_failing = true;
            return Failed(fake.m_failError);
        }
        if (block && number == fake.m_stallAtBlock) {
            usb->outStalled = true;
            return Failed(ERROR_GEN_FAILURE);
        }
        // Checked after the scripted faults, so a configured block error wins over a device that
        // has left.
        if (!fake.Live(usb->device, usb->generation)) return Failed(ERROR_DEVICE_NOT_CONNECTED);
        if (!block || number != fake.m_timeoutAtBlock) {
            fake.m_devices[usb->device]->model.Receive(fake.Now(), buffer, length);
            *sent = length;
            return TRUE;
        }
        // A pipe without a time-out waits as long as the device does not take the packet.
        waitMs = usb->timeout[0] ? usb->timeout[0] : 120000;
    }
    ::Sleep(waitMs);
    // The device never got the frame and the caller's count is still 0.
    return Failed(ERROR_SEM_TIMEOUT);
}

BOOL WINAPI ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR, PUCHAR buffer, ULONG length, PULONG got, LPOVERLAPPED)
{
    Fake& fake = TheFake();
    auto* usb = static_cast<Usb*>(handle);
    *got = 0;
    // A time-out of 0 becomes the largest time value, so the read waits until data comes or an
    // error ends it.
    const devsim::Millis deadline = usb->timeout[1] ? fake.Now() + usb->timeout[1] : ~devsim::Millis{0};
    for (;;) {
        {
            // Taken anew for each pass and released before the sleep, so a write from another
            // thread can reach the device in between.
            std::lock_guard lock(fake.m_lock);
            if (fake.m_failing) return Failed(fake.m_failError);
            if (!fake.Live(usb->device, usb->generation)) return Failed(ERROR_DEVICE_NOT_CONNECTED);
            auto& model = fake.m_devices[usb->device]->model;
            // The device is asked only when the cache is used up, which keeps the bytes in order.
            if (usb->cached.empty() && model.Readable(fake.Now()) > 0) {
                // Whole packets from the device; what the caller's buffer cannot hold stays cached.
                const std::size_t packets = (length + fake.m_packet - 1) / fake.m_packet;
                // With packets of 64 a read of 100 bytes asks for (100 + 63) / 64 = 2 packets, 128
                // bytes; if the device has them all, 100 go to the caller and 28 stay cached. A
                // read of length 0 still asks for one packet.
                std::vector<std::uint8_t> transfer(std::max<std::size_t>(packets, 1) * fake.m_packet);
                // Cut down to what the device really gave, so no filler bytes get into the cache.
                transfer.resize(model.Take(fake.Now(), transfer.data(), transfer.size()));
                usb->cached = std::move(transfer);
            }
            if (!usb->cached.empty()) {
                // The read ends with whatever is there, even if less than the caller's length; it
                // does not wait to fill the buffer.
                const std::size_t n = std::min<std::size_t>(length, usb->cached.size());
                std::copy_n(usb->cached.begin(), n, buffer);
                usb->cached.erase(usb->cached.begin(), usb->cached.begin() + static_cast<std::ptrdiff_t>(n));
                *got = static_cast<ULONG>(n);
                return TRUE;
            }
        }
        // Checked after the attempt, so even a very short time-out looks at the device at least
        // once.
        if (fake.Now() >= deadline) return Failed(ERROR_SEM_TIMEOUT);
        ::Sleep(1);
    }
}

// No transfer is left pending between calls, as ReadPipe and WritePipe finish before they return,
// so there is nothing to cancel here.
BOOL WINAPI AbortPipe(WINUSB_INTERFACE_HANDLE, UCHAR) { return TRUE; }

BOOL WINAPI FlushPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    auto* usb = static_cast<Usb*>(handle);
    if (!fake.Live(usb->device, usb->generation)) return Failed(ERROR_DEVICE_NOT_CONNECTED);
    usb->cached.clear();  // the host's cache only: the device keeps what it queued
    return TRUE;
}

BOOL WINAPI ResetPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    auto* usb = static_cast<Usb*>(handle);
    if (!fake.Live(usb->device, usb->generation)) return Failed(ERROR_DEVICE_NOT_CONNECTED);
    // Resetting the IN pipe drops the cached bytes; only resetting the OUT pipe ends a stall.
    if (pipe & 0x80) {
        usb->cached.clear();
    } else {
        usb->outStalled = false;
    }
    return TRUE;
}

BOOL WINAPI QueryDeviceInformation(WINUSB_INTERFACE_HANDLE handle, ULONG type, PULONG length, PVOID value)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    const auto* usb = static_cast<Usb*>(handle);
    if (!fake.Live(usb->device, usb->generation)) return Failed(ERROR_DEVICE_NOT_CONNECTED);
    // The answer is one byte, so the caller must offer room for at least that.
    if (type != DEVICE_SPEED || *length < 1) return Failed(ERROR_INVALID_PARAMETER);
    *static_cast<UCHAR*>(value) = 0x03;  // high speed
    *length = 1;
    return TRUE;
}

}  // namespace

namespace taphel {

const WinUsbApi* WinUsbCalls()
{
    static const WinUsbApi api = {&GetClassDevs,
                                  &EnumDeviceInterfaces,
                                  &GetDeviceInterfaceDetail,
                                  &GetDeviceRegistryProperty,
                                  &DestroyDeviceInfoList,
                                  &CreateFile,
                                  &CloseFile,
                                  &Initialize,
                                  &Free,
                                  &QueryInterfaceSettings,
                                  &QueryPipe,
                                  &SetPipePolicy,
                                  &WritePipe,
                                  &ReadPipe,
                                  &AbortPipe,
                                  &FlushPipe,
                                  &ResetPipe,
                                  &QueryDeviceInformation};
    // As on a system without winusb.dll: the transport finds no table.
    const char* config = std::getenv("KORVEL_FAKE_WINUSB");
    if (config && std::strstr(config, "no-winusb")) return nullptr;
    return &api;
}

}  // namespace taphel

namespace winusbfake {

// The first call of TheFake() already applies the environment's configuration; this then replaces
// it, after saving the state of devices that were spoken to.
void Configure(const std::string& config)
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    fake.Configure(config);
}

// Returns a copy made under the lock, so the counts belong together.
Handles Open()
{
    Fake& fake = TheFake();
    std::lock_guard lock(fake.m_lock);
    return fake.m_open;
}

}  // namespace winusbfake
