#include "upgrade/outcome.h"

#include <array>

#include "components.h"
#include "link/device_link.h"
#include "upgrade/procedures.h"

namespace korvel {

namespace {

using namespace status_text;

constexpr char kNothing[] = "";  // the window's status line keeps what it showed

// Shared by the PackageUnopenable and PackageMissing rows, so a new wording reaches both. The
// English and Chinese texts are separate constants and have to be changed together.
constexpr char kGetPackageEn[] = "put STM32.fw from the device's maker in the folder Korvel works in";
constexpr char kGetPackageZh[] = "请把设备厂商提供的 STM32.fw 放到 Korvel 工作的文件夹中";
constexpr char kNewPackageEn[] = "ask the device's maker for a new copy of STM32.fw";
constexpr char kNewPackageZh[] = "请向设备厂商索取新的 STM32.fw";
// Shared by the four rows for a module of the wrong shape: segment count, start address, too long
// and too short. ModuleUnreadable has its own advice, since there the file may be fine.
constexpr char kNewModuleEn[] = "ask the device's maker for the right JTAG.hex";
constexpr char kNewModuleZh[] = "请向设备厂商索取正确的 JTAG.hex";
// Shared by NoManager, ComponentMissing and NoTransport, the outcomes where a part of the program
// could not be loaded or created. Advice about cables or input files would not help with those.
constexpr char kReinstallEn[] = "reinstall Korvel: Strell and Taphel belong beside the program";
constexpr char kReinstallZh[] = "请重新安装 Korvel：Strell 和 Taphel 必须与程序在同一文件夹中";

// clang-format off
constexpr std::array kRows = {
    OutcomeRow{Outcome::Success, "success", kUpgradeSucceeded, kModuleSucceeded,
        "done", "完成",
        "nothing: the device runs what was written", "无需操作：设备已运行写入的程序", kExitOk},
    OutcomeRow{Outcome::PackageUnopenable, "package-unopenable", kPackageMissing, kNothing,
        "the package file cannot be opened", "无法打开程序文件",
        kGetPackageEn, kGetPackageZh, kExitBadInput},
    OutcomeRow{Outcome::PackageTooShort, "package-too-short", kPackageMissing, kNothing,
        "the package file is 112 bytes or shorter", "程序文件不超过 112 字节",
        "ask the device's maker for a complete STM32.fw", "请向设备厂商索取完整的 STM32.fw", kExitBadInput},
    OutcomeRow{Outcome::PackageOutsideFile, "package-outside-file", kPackageDamaged, kNothing,
        "the package's image lies outside the file", "程序文件中的镜像超出了文件范围",
        kNewPackageEn, kNewPackageZh, kExitBadInput},
    OutcomeRow{Outcome::NoManager, "no-manager", kNothing, kNothing,
        "no component manager (Strell) is loaded", "未能加载组件管理器（Strell）",
        kReinstallEn, kReinstallZh, kExitUnavailable},
    OutcomeRow{Outcome::ComponentMissing, "component-missing", kNothing, kNothing,
        "the hex-file reader or memory image is not available", "无法创建 HEX 文件读取器或内存映像",
        kReinstallEn, kReinstallZh, kExitUnavailable},
    OutcomeRow{Outcome::HexLoadFailed, "hex-load-failed", kNothing, kHexUnreadable,
        "the hex file could not be read", "无法读取 HEX 文件",
        "check JTAG.hex, or ask the device's maker for a new copy", "请检查 JTAG.hex，或向设备厂商索取新文件", kExitBadInput},
    OutcomeRow{Outcome::ModuleSegmentCount, "module-segment-count", kNothing, kNothing,
        "the hex file does not hold exactly one segment", "HEX 文件应只含一个数据段",
        kNewModuleEn, kNewModuleZh, kExitBadInput},
    OutcomeRow{Outcome::ModuleStart, "module-start", kNothing, kNothing,
        "the module does not start at 0x08010000", "调试模块的起始地址不是 0x08010000",
        kNewModuleEn, kNewModuleZh, kExitBadInput},
    OutcomeRow{Outcome::ModuleLength, "module-length", kNothing, kNothing,
        "the module is 0x4000 bytes or longer", "调试模块长度达到或超过 0x4000 字节",
        kNewModuleEn, kNewModuleZh, kExitBadInput},
    OutcomeRow{Outcome::ModuleTooShort, "module-too-short", kNothing, kNothing,
        "the module is shorter than its 12-byte header", "调试模块短于 12 字节的头部",
        kNewModuleEn, kNewModuleZh, kExitBadInput},
    OutcomeRow{Outcome::ModuleUnreadable, "module-unreadable", kNothing, kNothing,
        "the memory image could not hand out the module", "内存映像无法提供调试模块",
        "try again; if it stays so, reinstall Korvel", "请重试；若仍失败，请重新安装 Korvel", kExitBadInput},
    OutcomeRow{Outcome::DeviceUnreachable, "device-unreachable", kUpgradeFailed, kModuleFailed,
        "no device answered after ten attempts", "尝试十次后仍没有设备应答",
        "plug the device in (check the cable), then try again", "请连接设备（检查数据线）后重试", kExitUnavailable},
    OutcomeRow{Outcome::NotInLoader, "not-in-loader", kUpgradeFailed, kNothing,
        "the device did not enter its loader", "设备未能进入引导程序",
        "unplug the device, plug it in again, and try again", "请拔下设备，重新插上后重试", kExitIo},
    OutcomeRow{Outcome::DeviceDidNotReturn, "device-did-not-return", kUpgradeFailed, kModuleFailed,
        "the device did not come back after its restart into the loader", "设备重启进入引导程序后没有重新连接",
        "check the cable and try again; the device waits in its loader", "请检查数据线后重试；设备会在引导程序中等待",
        kExitIo},
    OutcomeRow{Outcome::BlockRefused, "block-refused", kUpgradeFailed, kModuleFailed,
        "the device did not acknowledge a block", "设备没有确认一个数据块",
        "try again; if the same block is refused again, the device needs service",
        "请重试；若同一数据块再次被拒绝，设备需要维修", kExitIo},
    OutcomeRow{Outcome::FinishRefused, "finish-refused", kUpgradeFailed, kNothing,
        "the device did not acknowledge the end of programming", "设备没有确认编程结束",
        "try again: the device is still in its loader and takes the whole image again",
        "请重试：设备仍在引导程序中，会重新接收完整的镜像", kExitIo},
    OutcomeRow{Outcome::Interrupted, "interrupted", kUpgradeFailed, kModuleFailed,
        "stopped between blocks at the operator's request", "已按操作员要求在数据块之间停止",
        "run the same command again to finish the write", "请再次运行同一命令以完成写入", kExitInterrupted},
    OutcomeRow{Outcome::PackageMissing, "package-missing", kPackageMissing, kNothing,
        "there is no package file", "程序文件不存在",
        kGetPackageEn, kGetPackageZh, kExitBadInput},
    OutcomeRow{Outcome::PackageNoAccess, "package-no-access", kPackageMissing, kNothing,
        "the package file may not be read by this user", "当前用户无权读取程序文件",
        "let this user read the file, or copy it to a folder of your own",
        "请允许当前用户读取该文件，或把它复制到自己的文件夹中", kExitBadInput},
    OutcomeRow{Outcome::PackageNotRegular, "package-not-regular", kPackageMissing, kNothing,
        "the package is not a regular file (a folder, a pipe or a device)", "程序文件不是普通文件（文件夹、管道或设备）",
        "name the package file itself", "请指定程序文件本身", kExitBadInput},
    OutcomeRow{Outcome::PackageTooLarge, "package-too-large", kPackageMissing, kNothing,
        "the package file is larger than 64 MiB", "程序文件大于 64 MiB",
        "check that this is the device's STM32.fw", "请确认这是本设备的 STM32.fw", kExitBadInput},
    OutcomeRow{Outcome::PackageHeld, "package-held", kPackageMissing, kNothing,
        "another program holds the package file (another run writing it?)", "程序文件被其他程序占用（另一个升级正在进行？）",
        "wait for the other run to end, or give each run its own copy", "请等待另一个升级结束，或为每个升级使用单独的副本",
        kExitBadInput},
    OutcomeRow{Outcome::HexUnreadable, "hex-unreadable", kNothing, kHexUnreadable,
        "the hex file cannot be opened (missing, no permission, not a regular file or too large)",
        "无法打开 HEX 文件（不存在、无权限、不是普通文件或过大）",
        "put JTAG.hex from the device's maker in the folder Korvel works in",
        "请把设备厂商提供的 JTAG.hex 放到 Korvel 工作的文件夹中", kExitBadInput},
    OutcomeRow{Outcome::HexMalformed, "hex-malformed", kNothing, kHexUnreadable,
        "the hex file is not valid Intel HEX", "HEX 文件不是有效的 Intel HEX 格式",
        "ask the device's maker for a new copy of JTAG.hex", "请向设备厂商索取新的 JTAG.hex", kExitBadInput},
#ifdef _WIN32
    OutcomeRow{Outcome::DeviceBusy, "device-busy", kUpgradeFailed, kModuleFailed,
        "the device is attached, but another program holds it (or it is not bound to WinUSB)",
        "设备已连接，但被其他程序占用（或未绑定 WinUSB 驱动）",
        "close the other programs that use the device; if none does, install its WinUSB driver (see readme.txt)",
        "请关闭正在使用该设备的其他程序；若没有，请安装设备的 WinUSB 驱动（见 readme.txt）", kExitUnavailable},
    OutcomeRow{Outcome::NoAccess, "no-access", kUpgradeFailed, kModuleFailed,
        "the device is attached, but this user may not open it", "设备已连接，但当前用户无权打开",
        "ask the computer's administrator to let this user use the device, then plug it in again",
        "请让计算机管理员允许当前用户使用该设备，然后重新插上设备", kExitUnavailable},
#else
    OutcomeRow{Outcome::DeviceBusy, "device-busy", kUpgradeFailed, kModuleFailed,
        "the device is attached, but another program holds it", "设备已连接，但被其他程序占用",
        "close the other programs that use the device, then try again", "请关闭正在使用该设备的其他程序后重试",
        kExitUnavailable},
    OutcomeRow{Outcome::NoAccess, "no-access", kUpgradeFailed, kModuleFailed,
        "the device is attached, but this user may not open it", "设备已连接，但当前用户无权打开",
        "install the udev rule 70-korvel.rules (the korvel package does) and plug the device in again",
        "请安装 udev 规则 70-korvel.rules（korvel 软件包已包含）并重新插上设备", kExitUnavailable},
#endif
    OutcomeRow{Outcome::WinUsbMissing, "winusb-missing", kUpgradeFailed, kModuleFailed,
        "WinUSB is not available on this system", "系统中没有 WinUSB",
        "install the device's WinUSB driver (see readme.txt)", "请安装设备的 WinUSB 驱动（见 readme.txt）",
        kExitUnavailable},
    OutcomeRow{Outcome::DeviceGone, "device-gone", kUpgradeFailed, kModuleFailed,
        "the device went away during the write", "写入过程中设备断开了连接",
        "plug the device in again and run the upgrade again: it finishes from the loader",
        "请重新插上设备并再次升级：设备会在引导程序中完成写入", kExitIo},
    OutcomeRow{Outcome::NoTransport, "no-transport", kUpgradeFailed, kModuleFailed,
        "the USB transport (Taphel) could not be created", "无法创建 USB 传输组件（Taphel）",
        kReinstallEn, kReinstallZh, kExitUnavailable},
    OutcomeRow{Outcome::ExtraAnswers, "extra-answers", kUpgradeFailed, kModuleFailed,
        "the device answered more often than it was asked, so its acknowledgements prove nothing",
        "设备的应答多于请求，其确认不可信",
        "try again; if it happens again, replug the device or use another cable",
        "请重试；若再次出现，请重新插上设备或更换数据线", kExitIo},
    OutcomeRow{Outcome::UsbUnavailable, "usb-unavailable", kUpgradeFailed, kModuleFailed,
        "the system's USB access (libusb) could not start", "系统的 USB 访问（libusb）无法启动",
        "check that /dev/bus/usb is there (in a container, pass it in), then try again",
        "请确认 /dev/bus/usb 存在（在容器中需要传入），然后重试", kExitUnavailable},
    OutcomeRow{Outcome::ReadError, "read-error", kUpgradeFailed, kModuleFailed,
        "a file could not be read", "无法读取文件",
        "check the disk or the network share the file is on, then try again",
        "请检查文件所在的磁盘或网络共享，然后重试", kExitIo},
    OutcomeRow{Outcome::SeveralDevices, "several-devices", kNothing, kNothing,
        "several devices are attached and none was named: nothing was sent to any",
        "连接了多个设备且未指定其中一个：没有向任何设备发送数据",
        "name one with --device PORT ('korvel-cli list' shows them)",
        "请用 --device PORT 指定一个设备（'korvel-cli list' 会列出它们）", kExitUsage},
    OutcomeRow{Outcome::WorkerFailed, "worker-failed", kNothing, kNothing,
        "the station's worker for the board failed", "工作站处理该设备的进程失败",
        "put the board on again; if it happens again, reinstall Korvel",
        "请重新放上设备；若再次出现，请重新安装 Korvel", kExitIo},
    OutcomeRow{Outcome::NotStarted, "not-started", kNothing, kNothing,
        "not started: nothing was written to the board", "未开始：没有向设备写入任何数据",
        "put the board on a station that takes boards", "请把设备放到正在接收设备的工作站上", kExitTempFail},
    OutcomeRow{Outcome::NotServed, "not-served", kNothing, kNothing,
        "not served: the board is on a port this station does not serve", "未处理：设备所在端口不由本工作站负责",
        "put the board on a port the station serves (--device)", "请把设备放到本工作站负责的端口上（--device）",
        kExitTempFail},
    OutcomeRow{Outcome::AlreadyUpgraded, "already-upgraded", kNothing, kNothing,
        "already upgraded with this package; not written again", "已用此程序文件升级过，不再写入",
        "nothing (--again writes it anyway)", "无需操作（--again 会再次写入）", kExitOk},
};
// clang-format on

constexpr bool InOrder()
{
    // The enumerators have no explicit values, so they count up from 0 and must equal the row
    // positions. If the rows of PackageTooShort (2) and PackageOutsideFile (3) were swapped, the
    // loop would find 3 at position 2 and the build would stop.
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].outcome) != i) return false;
    }
    return true;
}
// Row indexes the table by the enum's value without comparing the row's own outcome field. A row
// out of place would give the user another outcome's text and exit code, so the order is proved at
// compile time.
static_assert(InOrder(), "one row per outcome, in the enum's order");
// InOrder sees just the rows that exist, so it would accept a table that ends too early. This
// check ties the row count to the last enumerator: AlreadyUpgraded is 37, so 38 rows are needed.
// An enumerator added behind AlreadyUpgraded must take its place in this line, or its missing row
// goes unnoticed.
static_assert(kRows.size() == static_cast<std::size_t>(Outcome::AlreadyUpgraded) + 1, "a row for every outcome");

}  // namespace

// A view of the static table, in the enum's order; the caller owns nothing and the span never
// expires.
std::span<const OutcomeRow> OutcomeTable() { return kRows; }

// Gives a row for any value, also for one outside the enum, so callers need no check of their own.
// The reference points into the static table.
const OutcomeRow& Row(Outcome outcome)
{
    // The unsigned cast turns a negative value into a very large one, so the single comparison
    // below covers both ends of the range.
    const auto index = static_cast<std::size_t>(outcome);
    // A value without a row is reported as a failure and never as Success. A stray 99, for
    // example, yields the BlockRefused row with the name block-refused and exit code 74.
    return index < kRows.size() ? kRows[index] : kRows[static_cast<std::size_t>(Outcome::BlockRefused)];
}

// Goes through Row, so an unknown value gets the BlockRefused reason and never null. The text
// belongs to the table and must not be freed.
const char* Describe(Outcome outcome) { return Row(outcome).reasonEn; }

// The inverse of RowNamed for values of the enum: BlockRefused gives block-refused, and RowNamed
// leads from that back to the same row. Renaming an entry in the table means that records written
// under the old name are no longer found by it.
const char* Name(Outcome outcome) { return Row(outcome).name; }

std::string Explained(Outcome outcome, bool chinese)
{
    const OutcomeRow& row = Row(outcome);
    std::string line = chinese ? row.reasonZh : row.reasonEn;
    // The name stays as the records have it: what a log search finds.
    line.append(chinese ? "（" : " (").append(row.name).append(chinese ? "）" : ")");
    return line.append(chinese ? "；下一步：" : "; next: ").append(NextStep(outcome, chinese));
}

std::string NoAccessNext(const plat::DeviceAccess& access, bool chinese)
{
    const OutcomeRow& row = Row(Outcome::NoAccess);
    if (!access.ruleInstalled) return chinese ? row.nextZh : row.nextEn;
    const std::string group = kDeviceGroup;
    const std::string user = access.user.empty() ? "$USER" : access.user;
    const std::string join = "sudo usermod -aG " + group + " " + user;
    if (!access.inGroup) {
        // The rule opens the device to the seat's user and the group: a
        // session away from the seat (SSH, a service) needs the group.
        const std::string make = access.groupExists ? "" : "sudo groupadd " + group + "; ";
        return chinese ? "udev 规则已安装，但当前用户不在 " + group + " 组中：请运行 '" + make + join +
                             "'，重新登录，然后重新插上设备"
                       : "the udev rule is installed, but this user is not in the group " + group + ": run '" + make +
                             join + "', log in again, and plug the device in again";
    }
    if (!access.groupInSession) {
        return chinese ? "当前用户已加入 " + group + " 组，但该组从下次登录起才生效：请重新登录，然后重试"
                       : "this user is in the group " + group +
                             ", which counts from the next login: log in again, then try again";
    }
    return chinese ? "udev 规则和 " + group +
                         " 组都已就绪：请重新插上设备（规则在设备插入时生效）；若仍不行，请联系计算机管理员"
                   : "the udev rule and the group " + group +
                         " are in place: plug the device in again (the rule applies as it arrives); if that does not "
                         "help, ask the computer's administrator";
}

std::string NextStep(Outcome outcome, bool chinese)
{
#ifndef _WIN32
    if (outcome == Outcome::NoAccess) return NoAccessNext(plat::AccessToDevices(kUdevRuleFile, kDeviceGroup), chinese);
#endif
    const OutcomeRow& row = Row(outcome);
    return chinese ? row.nextZh : row.nextEn;
}

// Searches the table from the front for an exact, case-sensitive match, so Success or an empty
// name finds nothing. The caller has to test for null before using the row.
const OutcomeRow* RowNamed(const std::string& name)
{
    for (const OutcomeRow& row : kRows) {
        // The left side is a std::string, so this compares characters and not pointers. The first
        // match wins, and no check above enforces unique names, so a new row needs a name of its
        // own.
        if (name == row.name) return &row;
    }
    return nullptr;
}

// Decides in a fixed order: file failures first, as they come before any talk with the device,
// then failures where no device answered, then a device lost during a block. An outcome that none
// of these cases covers comes back unchanged, so Success, Interrupted and the module checks pass
// straight through.
Outcome Refine(const ProcedureResult& result, HRESULT transportCode, HRESULT openCode)
{
    switch (result.outcome) {
    case Outcome::PackageUnopenable:
        // Here fileError says why the open failed. A reason without a case of its own, None
        // included, keeps the general PackageUnopenable and its row.
        switch (result.fileError) {
        case plat::FileError::Missing: return Outcome::PackageMissing;
        case plat::FileError::NoAccess: return Outcome::PackageNoAccess;
        case plat::FileError::NotRegular: return Outcome::PackageNotRegular;
        case plat::FileError::TooLarge: return Outcome::PackageTooLarge;
        case plat::FileError::Held: return Outcome::PackageHeld;
        default: return result.outcome;
        }
    case Outcome::HexLoadFailed:
        if (result.hexFault.code == HEX_E_CANNOT_OPEN) return Outcome::HexUnreadable;
        // Takes the whole span of codes between the two constants as format errors. A reader code
        // added inside that span is reported as HexMalformed without a change here, while one
        // outside it stays HexLoadFailed.
        if (result.hexFault.code >= HEX_E_MALFORMED && result.hexFault.code <= HEX_E_NO_END) {
            return Outcome::HexMalformed;
        }
        return result.outcome;
    default: break;
    }
    // The debug-module update goes on to its writes even when nothing answered.
    const bool noDevice = result.outcome == Outcome::DeviceUnreachable ||
                          (result.outcome == Outcome::BlockRefused && !result.deviceAnswered);
    // UpdateDebugModule writes even when both of its connections failed, so its first block is
    // refused although no device was there. Such a BlockRefused is treated like DeviceUnreachable
    // and the last Open explains it: with PORT_E_BUSY, for example, the user reads device-busy and
    // not that a block was refused.
    if (noDevice) {
        if (openCode == PORT_E_ACCESS) return Outcome::NoAccess;
        if (openCode == PORT_E_BUSY) return Outcome::DeviceBusy;
#ifdef _WIN32
        // The same code leads to different advice on each platform: here to install the WinUSB
        // driver, elsewhere to check the system's USB access through libusb.
        if (openCode == PORT_E_NO_DRIVER) return Outcome::WinUsbMissing;
#else
        if (openCode == PORT_E_NO_DRIVER) return Outcome::UsbUnavailable;
#endif
        // Reached with S_OK too, when no Open left a code. A BlockRefused that came in also leaves
        // as DeviceUnreachable, which the overload taking a link relies on.
        return Outcome::DeviceUnreachable;
    }
    // A BlockRefused that gets this far had a device that answered, because the branch above has
    // returned for the others. PORT_E_GONE then tells a device that left from one that stayed and
    // refused. A FinishRefused is not changed by this code.
    if (result.outcome == Outcome::BlockRefused && transportCode == PORT_E_GONE) return Outcome::DeviceGone;
    return result.outcome;
}

// Asks for the codes of the last transfer and the last Open, so it belongs right after the run,
// before the transport is used again. With a null transport the file and hex refinements still
// work.
Outcome Refine(const ProcedureResult& result, IUsbPortControl* transport)
{
    // S_OK stands for having nothing to add. Without a transport both codes keep it, and a device
    // failure then gets no closer reason than DeviceUnreachable or BlockRefused.
    HRESULT transportCode = S_OK;
    HRESULT openCode = S_OK;
    if (transport != nullptr) {
        char text[8];  // the codes are wanted, not the text
        transport->LastErrorCode(&transportCode);
        transport->OpenFailure(&openCode, text, sizeof text);
    }
    return Refine(result, transportCode, openCode);
}

// Adds one question to the other overloads: whether the link had a port at all. Without one the
// device was never asked, so advice about plugging it in would mislead the user.
Outcome Refine(const ProcedureResult& result, const CDeviceLink& link, bool managerBound)
{
    // Must start as null, because the pointer and not the result of QueryPort tells whether there
    // is a control interface.
    IUsbPortControl* control = nullptr;
    link.QueryPort(IID_IUsbPortControl, reinterpret_cast<void**>(&control));  // stays null without one
    const Outcome told = Refine(result, control);
    // Gives back the reference that the query added, after Refine has finished with the interface.
    // Leaving this out would keep the port object alive after the link lets go of it.
    if (control != nullptr) control->Release();
    // Judges the refined outcome, not the procedure's own. A missing package on a link without a
    // port therefore stays PackageMissing, since that failure did not need a device.
    const bool neededDevice = told == Outcome::DeviceUnreachable || told == Outcome::BlockRefused;
    // For example, a module update without a port ends as BlockRefused with no answer, is refined
    // to DeviceUnreachable, and leaves here as NoTransport if a manager was bound or as NoManager
    // if not.
    if (!link.HasPort() && neededDevice) return managerBound ? Outcome::NoTransport : Outcome::NoManager;
    return told;
}

}  // namespace korvel
