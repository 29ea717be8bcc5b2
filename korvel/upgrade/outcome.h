// How a procedure ended, in one table: for each outcome its record name, the
// status text the window shows for it, a reason and the next step for the
// user in English and Chinese, and korvel-cli's exit code. The window, the
// command line and the records all read it here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "components.h"
#include "platform/access.h"
#include "comtypes.h"

class CDeviceLink;

namespace korvel {

// korvel-cli's exit codes (the sysexits convention).
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;         // bad command line
inline constexpr int kExitBadInput = 65;      // input file missing, too short or malformed; module not taken
inline constexpr int kExitUnavailable = 69;   // no transport, or no device reachable
inline constexpr int kExitCantCreate = 73;    // the record file cannot be opened or written
inline constexpr int kExitIo = 74;            // the device refused or stopped answering; a file read error
inline constexpr int kExitTempFail = 75;      // station: none failed, but boards were left not started
inline constexpr int kExitNoPermission = 77;  // job approve: the line's database refuses this role the right
inline constexpr int kExitInterrupted = 130;  // stopped by a second Ctrl-C, between blocks

enum class Outcome {
    Success,
    PackageUnopenable,
    PackageTooShort,
    PackageOutsideFile,
    NoManager,           // no component manager bound
    ComponentMissing,    // the hex reader or memory image not created, or not attached
    HexLoadFailed,       // LoadFile gave anything but 0
    ModuleSegmentCount,  // not exactly one segment
    ModuleStart,         // the segment does not start at 0x08010000
    ModuleLength,        // 0x4000 bytes or more
    ModuleTooShort,      // fewer than the 12 header bytes
    ModuleUnreadable,    // the image failed to list its segments or hand out its bytes
    DeviceUnreachable,   // ten connection attempts failed: no device
    NotInLoader,         // still not in the loader after the reset
    DeviceDidNotReturn,  // gone after its reset into the loader, and not back in time
    BlockRefused,        // a block was not acknowledged
    FinishRefused,       // ProgramFinish refused or not answered
    Interrupted,         // stopped between blocks at the operator's request
    // What Refine tells apart for the user; a procedure itself never ends so.
    PackageMissing,
    PackageNoAccess,
    PackageNotRegular,
    PackageTooLarge,
    PackageHeld,     // another run holds the package
    HexUnreadable,   // the hex file missing, unreadable, not a regular file or too large
    HexMalformed,    // a line that is not what Intel HEX allows
    DeviceBusy,      // attached, but held by another program (or not bound to WinUSB)
    NoAccess,        // attached, but no permission to open it (the udev rule)
    WinUsbMissing,   // the system has no WinUSB
    DeviceGone,      // the device left during a block
    NoTransport,     // Strell is there, but it could not create the USB transport (Taphel)
    ExtraAnswers,    // the device answered more often than asked: no acknowledgement proves anything
    UsbUnavailable,  // the system's USB library (libusb) could not start
    // What the command line and the station record beside the procedures' own.
    ReadError,        // a file could not be read: the framework's own report
    SeveralDevices,   // several devices attached and none named: nothing sent
    WorkerFailed,     // a station's worker could not start, or ended without a result
    NotStarted,       // a board the station did not take (ending, --max-devices, left too soon)
    NotServed,        // a board on a port the station does not serve
    AlreadyUpgraded,  // a board whose serial number already passed with this package
};

struct OutcomeRow {
    Outcome outcome;
    const char* name;            // in the records: "block-refused"
    const char* firmwareStatus;  // what the window's status line shows after 固件升级 ("": nothing new)
    const char* moduleStatus;    // ... after 底层升级
    const char* reasonEn;
    const char* reasonZh;
    const char* nextEn;  // what the user does next
    const char* nextZh;
    int exitCode;
};

std::span<const OutcomeRow> OutcomeTable();
const OutcomeRow& Row(Outcome outcome);

// A short plain-English reason for an outcome, for front ends that say why.
const char* Describe(Outcome outcome);
// The outcome's name for machine-readable records: "success", "block-refused", ...
const char* Name(Outcome outcome);
// The reason, the record name and the next step as a terminal line says them:
// "the device did not acknowledge a block (block-refused); next: try again",
// or in Chinese.
std::string Explained(Outcome outcome, bool chinese);
// What the user does next, in English or Chinese: the row's words, except
// where this computer can say exactly what is missing (on Linux, a device
// this user may not open: the udev rule, or the group with the command to join it).
std::string NextStep(Outcome outcome, bool chinese);
// The no-access advice for what `access` found.
std::string NoAccessNext(const plat::DeviceAccess& access, bool chinese);
inline constexpr char kUdevRuleFile[] = "70-korvel.rules";
inline constexpr char kDeviceGroup[] = "plugdev";
// The row of a record name; null for a name no row has.
const OutcomeRow* RowNamed(const std::string& name);

struct ProcedureResult;
// The outcome the user must be told: the procedure's own, made exact by what
// the files and the transport said (the last transfer's code and the last
// Open's; S_OK where there was none).
Outcome Refine(const ProcedureResult& result, HRESULT transportCode, HRESULT openCode);
// The same, with both codes asked of the transport (null: none to ask).
Outcome Refine(const ProcedureResult& result, IUsbPortControl* transport);
// The same for a run through `link`: a link without a port never asked a
// device, so a failure that needed one is the program's own files missing
// (no manager bound, or a manager that could not make the transport).
Outcome Refine(const ProcedureResult& result, const CDeviceLink& link, bool managerBound);

}  // namespace korvel
