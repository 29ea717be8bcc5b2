// The plug-in side objects Korvel creates through Strell: their class ids,
// interface ids and interfaces. Slot order is binding; so are the ids.
#pragma once

#include "comtypes.h"

// Class ids the program asks for.
// {8E24C7A3-B193-471B-B792-F87D24E7AA0A}
inline constexpr CLSID CLSID_PacketTransport = {
    0x8E24C7A3, 0xB193, 0x471B, {0xB7, 0x92, 0xF8, 0x7D, 0x24, 0xE7, 0xAA, 0x0A}};
// {C6E44A9D-1334-4DA1-B9AB-D1AFCC86DBB2}
inline constexpr CLSID CLSID_HexFileReader = {
    0xC6E44A9D, 0x1334, 0x4DA1, {0xB9, 0xAB, 0xD1, 0xAF, 0xCC, 0x86, 0xDB, 0xB2}};
// {CDC7A1E1-AF7C-4E76-9222-C0B5F244858D}
inline constexpr CLSID CLSID_MemoryImage = {
    0xCDC7A1E1, 0xAF7C, 0x4E76, {0x92, 0x22, 0xC0, 0xB5, 0xF2, 0x44, 0x85, 0x8D}};

// {925C7D64-ACDD-4AA6-BFAF-1FF5BDAA5E9D}
inline constexpr IID IID_IPortFactory = {0x925C7D64, 0xACDD, 0x4AA6, {0xBF, 0xAF, 0x1F, 0xF5, 0xBD, 0xAA, 0x5E, 0x9D}};
// {F68C963B-3E39-4D1D-BA64-8BD9A924D40C}
inline constexpr IID IID_IPacketPort = {0xF68C963B, 0x3E39, 0x4D1D, {0xBA, 0x64, 0x8B, 0xD9, 0xA9, 0x24, 0xD4, 0x0C}};
// {717701EE-FF35-4025-8E5A-F9F0B6363AD2}
inline constexpr IID IID_IHexFileReader = {
    0x717701EE, 0xFF35, 0x4025, {0x8E, 0x5A, 0xF9, 0xF0, 0xB6, 0x36, 0x3A, 0xD2}};
// {3C816977-CF2A-4BEC-A09E-6EA2C39049C5}
inline constexpr IID IID_IMemoryImage = {0x3C816977, 0xCF2A, 0x4BEC, {0xA0, 0x9E, 0x6E, 0xA2, 0xC3, 0x90, 0x49, 0xC5}};

// Picks the USB device (vendor id, product id) the transport addresses.
// The same object also answers IID_IPacketPort.
struct IPortFactory : IUnknown {
    // Called once, right after the transport is created and before any Open.
    // Records the ids only; the device need not be attached. S_OK, or
    // E_INVALIDARG for an id outside 0..0xFFFF (the selection is then
    // unchanged). A repeated call replaces the ids from the next Open on.
    virtual HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) = 0;
};

// A byte-stream port to the selected device. reserved is always 0; timeouts in
// ms. Every method answers with a code, whatever goes wrong inside; the
// failure's text and code are then kept for IUsbPortControl.
struct IPacketPort : IUnknown {
    // Called by the link's Connect before each series of exchanges. S_OK when
    // the selected device (the pinned port's; else the last port's first,
    // then in port order) is open; a connection that is still alive is kept,
    // so a repeated Open costs nothing. Failures: PORT_E_NO_DEVICE (none
    // attached), PORT_E_ACCESS (no permission: the udev rule), PORT_E_BUSY
    // (held by another program, or not bound to WinUSB), PORT_E_GONE (it
    // left while being opened, or carries another serial than ExpectSerial
    // named), PORT_E_NO_DRIVER (no WinUSB on the system), PORT_E_IO
    // (anything else). Nothing stays open after a failed Open.
    virtual HRESULT STDMETHODCALLTYPE Open() = 0;
    // Called by the link's Disconnect. Always S_OK; closing a closed port does nothing.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // One request frame. S_OK when the whole buffer went out within the time;
    // PORT_E_TIMEOUT (the device did not take it), PORT_E_GONE, PORT_E_IO (a
    // stalled pipe, which is reset for the next transfer), PORT_E_NOT_OPEN.
    virtual HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                            std::uint32_t timeoutMs) = 0;
    // The next `length` bytes of the answer stream. Non-negative when exactly
    // `length` bytes are in the buffer; PORT_E_TIMEOUT when they did not all
    // come in time (what came stays for the next Read), PORT_E_GONE,
    // PORT_E_IO, PORT_E_NOT_OPEN. Bytes beyond `length` stay for the next
    // Read; a length of 0 reads nothing and answers S_OK.
    virtual HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                           std::uint32_t timeoutMs) = 0;
    // Called before each request. Drops received bytes not yet read and,
    // when an answer may still be on its way (after a failed transfer, on a
    // fresh connection), what the device already sent. Always S_OK; after a
    // clean exchange it touches no bus.
    virtual HRESULT STDMETHODCALLTYPE Purge() = 0;
};

struct IMemoryImage;

struct IHexFileReader : IUnknown {
    // Called once before LoadFile. The reader holds a reference to the image
    // until it is released or another image is attached (a repeated call
    // swaps them). S_OK; E_POINTER for null.
    virtual HRESULT STDMETHODCALLTYPE AttachImage(IMemoryImage* image) = 0;
    // Reads the named Intel HEX file into the attached image, within the
    // image's range. 0 when every record was read; otherwise a HEX_E_ code
    // (HEX_E_NO_IMAGE without an image, HEX_E_CANNOT_OPEN for a file that is
    // missing, unreadable, not a regular file or too large), E_POINTER or
    // E_OUTOFMEMORY, and nothing of a refused file is written into the image.
    // IHexFileDiagnostics says why. A repeated call reads the file again into
    // the same image.
    virtual HRESULT STDMETHODCALLTYPE LoadFile(BSTR fileName) = 0;
};

// One contiguous run of set bytes; 16 bytes, the last 8 the image's own.
struct SegmentDescriptor {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t reserved[2];
};
static_assert(sizeof(SegmentDescriptor) == 16);

// A memory range whose bytes a hex file sets; what was not set reads as the fill value.
struct IMemoryImage : IUnknown {
    // Called first. Sets the range and forgets every byte set so far (a
    // repeated call starts over). S_OK; E_INVALIDARG for a range past 4 GiB;
    // E_OUTOFMEMORY, which leaves the old range as it was.
    virtual HRESULT STDMETHODCALLTYPE DefineRange(std::uint32_t base, std::uint32_t size, std::uint32_t fillValue) = 0;
    // Forgets every byte set so far; the range stays. Always S_OK.
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    // The runs of set bytes in address order. count: room on entry, number
    // of segments on return (all of them, even beyond the room: call again
    // with more). S_OK; E_POINTER for a null count. Null descriptors only count.
    virtual HRESULT STDMETHODCALLTYPE GetSegments(SegmentDescriptor* descriptors, std::uint32_t* count) = 0;
    // Sets `length` bytes from `address`; flags are 0. S_OK (also for a
    // length of 0, and for bytes set again to the same values);
    // HEX_E_OUTSIDE outside the range, HEX_E_CONFLICT for a byte already set
    // to another value (then nothing is written), E_POINTER.
    virtual HRESULT STDMETHODCALLTYPE WriteBytes(const std::uint8_t* buffer, std::uint32_t address,
                                                 std::uint32_t length, std::uint32_t flags) = 0;
    // Copies `length` bytes from `address`, set or fill; flags are 0. S_OK;
    // HEX_E_OUTSIDE outside the range, E_POINTER.
    virtual HRESULT STDMETHODCALLTYPE ReadBytes(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length,
                                                std::uint32_t flags) = 0;
};

// What every plug-in library exports.
using PFN_DllGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID clsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT(STDAPICALLTYPE*)();
using PFN_DllRegisterServer = HRESULT(STDAPICALLTYPE*)();
using PFN_DllUnregisterServer = HRESULT(STDAPICALLTYPE*)();

// Taphel's answers from IHexFileReader::LoadFile and IMemoryImage, beside S_OK.
inline constexpr HRESULT HEX_E_CANNOT_OPEN = HResult(0x80040201);  // the file cannot be opened or read
inline constexpr HRESULT HEX_E_MALFORMED = HResult(0x80040202);    // a line that is no record
inline constexpr HRESULT HEX_E_CHECKSUM = HResult(0x80040203);     // a record's checksum is wrong
inline constexpr HRESULT HEX_E_PAST_LINE = HResult(0x80040204);    // a record longer than its line
inline constexpr HRESULT HEX_E_OUTSIDE = HResult(0x80040205);      // data outside the image's range
inline constexpr HRESULT HEX_E_CONFLICT = HResult(0x80040206);     // one address set to two values
inline constexpr HRESULT HEX_E_NO_END = HResult(0x80040207);       // no end-of-file record
inline constexpr HRESULT HEX_E_NO_IMAGE = HResult(0x80040208);     // no image attached

// The hex reader's account of its last LoadFile, beside IHexFileReader on
// the same object, for front ends that say which line is wrong and why.
// {5E0B2C71-9A44-4C3D-8F1E-2B6D7A9C0E35}
inline constexpr IID IID_IHexFileDiagnostics = {
    0x5E0B2C71, 0x9A44, 0x4C3D, {0x8F, 0x1E, 0x2B, 0x6D, 0x7A, 0x9C, 0x0E, 0x35}};

struct IHexFileDiagnostics : IUnknown {
    // Called after LoadFile, as often as wanted (it changes nothing). The
    // first fault of the last LoadFile: its code (S_OK when the file loaded,
    // or before any LoadFile), the 1-based line it stands on (0 when no one
    // line is at fault) and a short text, NUL-terminated in `size` bytes.
    // Null arguments are skipped. S_OK, or S_FALSE when the text was cut short.
    virtual HRESULT STDMETHODCALLTYPE LastFault(HRESULT* code, std::uint32_t* line, char* text, std::uint32_t size) = 0;
};

// The same fault as a kind and its numbers, beside IHexFileDiagnostics, for
// front ends that say it in their own language.
// {8C4E1B27-3D6A-4F90-A5B2-6E7D9C1F0A43}
inline constexpr IID IID_IHexFileFaultFacts = {
    0x8C4E1B27, 0x3D6A, 0x4F90, {0xA5, 0xB2, 0x6E, 0x7D, 0x9C, 0x1F, 0x0A, 0x43}};

// What each kind's values are; the numbers stay as they are once given.
enum HexFaultKind : std::uint32_t {
    HEX_FAULT_NONE = 0,
    HEX_FAULT_NO_COLON = 1,            // the line does not start with ':'
    HEX_FAULT_ODD_DIGITS = 2,          // an odd number of hex digits
    HEX_FAULT_NO_RECORD = 3,           // nothing after ':'
    HEX_FAULT_NOT_HEX_DIGIT = 4,       // [0] the character
    HEX_FAULT_COUNT_PAST_LINE = 5,     // [0] the count, [1] the bytes the line holds
    HEX_FAULT_COUNT_SHORT = 6,         // [0] the bytes the line holds, [1] the count
    HEX_FAULT_CHECKSUM = 7,            // [0] the checksum found, [1] the one the record needs
    HEX_FAULT_PAST_ADDRESS_SPACE = 8,  // [0] the data's address (past 32 bits)
    HEX_FAULT_UNKNOWN_TYPE = 9,        // [0] the record type
    HEX_FAULT_TYPE_COUNT = 10,         // [0] the record type, [1] the bytes it carries, [2] the bytes it must
    HEX_FAULT_CONFLICT = 11,           // [0] the address, [1] and [2] the two lines
    HEX_FAULT_NO_END = 12,             // no end-of-file record
    HEX_FAULT_NO_RANGE = 13,           // the image has no range
    HEX_FAULT_OUTSIDE = 14,            // [0] the address, [1] the range's first, [2] its last address
    HEX_FAULT_IMAGE_REFUSED = 15,      // [0] the first, [1] the last address the image refused
    HEX_FAULT_CANNOT_OPEN = 16,        // [0] why: 1 unopenable, 2 missing, 3 no access, 4 held,
                                       //     5 not a regular file, 6 too large, 7 a read failed
    HEX_FAULT_NO_IMAGE = 17,           // no memory image attached
    HEX_FAULT_NO_MEMORY = 18,          // not enough memory to read the file
    HEX_FAULT_READ_FAILED = 19,        // the file could not be read
    HEX_FAULT_NO_FILE_NAME = 20,       // no file name given
};

struct HexFaultFacts {
    std::uint32_t kind;  // HexFaultKind; HEX_FAULT_NONE after a load that went well
    std::uint32_t line;  // 1-based; 0 when no one line is at fault
    std::uint64_t values[4];
};
static_assert(sizeof(HexFaultFacts) == 40);

struct IHexFileFaultFacts : IUnknown {
    // Called after LoadFile, as often as wanted (it changes nothing): the
    // fault IHexFileDiagnostics describes. S_OK; E_POINTER for a null `facts`.
    virtual HRESULT STDMETHODCALLTYPE LastFaultFacts(HexFaultFacts* facts) = 0;
};

// The USB transport's own interface beside IPortFactory and IPacketPort, for
// front ends that want to say why a connection failed or address one device
// among several. Port paths read "1-2" or "1-2.3" (bus, then ports).
// {B7D3F0A2-5C41-4E8B-9A26-7F3C1D2E4B90}
inline constexpr IID IID_IUsbPortControl = {
    0xB7D3F0A2, 0x5C41, 0x4E8B, {0x9A, 0x26, 0x7F, 0x3C, 0x1D, 0x2E, 0x4B, 0x90}};

// Every text comes NUL-terminated in `size` bytes: S_OK, S_FALSE when it was
// cut short, E_POINTER for a null buffer or a size of 0. Asking changes nothing.
struct IUsbPortControl : IUnknown {
    // The last failure as a short text ("" when there was none).
    virtual HRESULT STDMETHODCALLTYPE LastError(char* text, std::uint32_t size) = 0;
    // From the next Open on, only the device on this port path is used ("" lifts
    // the pin); none there is PORT_E_NO_DEVICE. Always S_OK; a repeated call replaces the pin.
    virtual HRESULT STDMETHODCALLTYPE PinPort(const char* portPath) = 0;
    // The port path of the current or last connection ("" before the first).
    virtual HRESULT STDMETHODCALLTYPE PortPath(char* text, std::uint32_t size) = 0;
    // Every attached device with the selected ids, one port path a line, in
    // port order ("" when none). Looks at the bus without opening anything.
    virtual HRESULT STDMETHODCALLTYPE ListPorts(char* text, std::uint32_t size) = 0;
    // The code of the last failure (S_OK when there was none): front ends
    // choose their advice by it, never by the text.
    virtual HRESULT STDMETHODCALLTYPE LastErrorCode(HRESULT* code) = 0;
    // The last Open's own failure, kept apart from later transfer failures:
    // its code (S_OK when it opened) and its text.
    virtual HRESULT STDMETHODCALLTYPE OpenFailure(HRESULT* code, char* text, std::uint32_t size) = 0;
};

// Beside IUsbPortControl: who a device is. A device's address changes with
// every re-enumeration (a restart, a re-plug); its USB serial number
// (iSerialNumber), where it has one, does not. Boards of one batch may all
// carry the same serial, so an equal serial alone never proves the same board.
// {3C9E5A17-D2B4-4F61-8E0A-6B1F2C7D9A43}
inline constexpr IID IID_IUsbDeviceIdentity = {
    0x3C9E5A17, 0xD2B4, 0x4F61, {0x8E, 0x0A, 0x6B, 0x1F, 0x2C, 0x7D, 0x9A, 0x43}};

struct IUsbDeviceIdentity : IUnknown {
    // Every attached device with the selected ids, one a line:
    // "PORT<TAB>ADDRESS<TAB>SERIAL", where ADDRESS is "bus.device-number"
    // (with "#N", the appearance's own number, where the transport hears of
    // arrivals: a device at the address of the one before it is another) and
    // SERIAL is empty when the device has none or it could not be read; a
    // fourth field of flags, comma-separated, says "unread" (it could not be
    // read: ask again), "gone" (heard arriving since the last listing, and
    // left before it: listed once, in the order it came), "at=MS" (when it
    // appeared, in ms on the system's steady clock, where the system tells)
    // and "born=ID" (this very appearance as every process of the computer
    // sees it, where the system tells: another process's ID for it is the same,
    // and a re-enumeration's is another).
    // SERIAL is the device's own text with a backslash, tab, newline and
    // carriage return written as \\, \t, \n and \r.
    // NUL-terminated in `size` bytes; S_FALSE when the list was cut short.
    // Fails with PORT_E_NO_DRIVER (and "" in `text`) on a system without the
    // USB layer the transport needs, as Open does, and with PORT_E_IO where
    // the system's listing failed: neither is an empty bus.
    virtual HRESULT STDMETHODCALLTYPE ListDevices(char* text, std::uint32_t size) = 0;
    // The serial of the device of the current or last connection ("" when none).
    virtual HRESULT STDMETHODCALLTYPE Serial(char* text, std::uint32_t size) = 0;
    // From the next Open on, a device whose serial differs from this one is
    // not ours: Open fails with PORT_E_GONE. "" expects a device without a
    // serial number; a null pointer accepts any device (the default).
    virtual HRESULT STDMETHODCALLTYPE ExpectSerial(const char* serial) = 0;
};

// Beside IUsbDeviceIdentity: news of the bus, for a front end that waits for
// boards to arrive without looking at the whole bus again and again.
// {03CC465E-2891-486E-A77B-1942ADA8852B}
inline constexpr IID IID_IUsbBusWatch = {0x03CC465E, 0x2891, 0x486E, {0xA7, 0x7B, 0x19, 0x42, 0xAD, 0xA8, 0x85, 0x2B}};

struct IUsbBusWatch : IUnknown {
    // Waits at most `timeoutMs` for a device with the selected ids to arrive
    // or leave. S_OK when one did (or may have: list the devices again);
    // S_FALSE when the time passed without news; E_NOTIMPL when the system
    // gives no news, so the caller looks at the bus itself now and then. The
    // first call starts the watch: a change after it is never missed.
    virtual HRESULT STDMETHODCALLTYPE WaitForChange(std::uint32_t timeoutMs) = 0;
};

// The transport's failures.
inline constexpr HRESULT PORT_E_NO_DEVICE = HResult(0x80040301);  // no such device attached
inline constexpr HRESULT PORT_E_ACCESS = HResult(0x80040302);     // access denied
inline constexpr HRESULT PORT_E_BUSY = HResult(0x80040303);       // the interface is held elsewhere
inline constexpr HRESULT PORT_E_GONE = HResult(0x80040304);       // the device went away
inline constexpr HRESULT PORT_E_TIMEOUT = HResult(0x80040305);    // nothing within the time-out
inline constexpr HRESULT PORT_E_IO = HResult(0x80040306);         // any other transfer failure
inline constexpr HRESULT PORT_E_NOT_OPEN = HResult(0x80040307);   // used before Open
inline constexpr HRESULT PORT_E_NO_DRIVER = HResult(0x80040308);  // the system's USB access is missing
