#include "upgrade/procedures.h"

#include <algorithm>

#include "link/frame.h"
#include "platform/pause.h"
#include "upgrade/framework_error.h"
#include "upgrade/sha256.h"

namespace korvel {

const char* Describe(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success: return "done";
    case Outcome::PackageUnopenable: return "the package file cannot be opened";
    case Outcome::PackageTooShort: return "the package file is 112 bytes or shorter";
    case Outcome::PackageOutsideFile: return "the package's image lies outside the file";
    case Outcome::NoManager: return "no component manager (Strell) is loaded";
    case Outcome::ComponentMissing: return "the hex-file reader or memory image is not available";
    case Outcome::HexLoadFailed: return "the hex file could not be read";
    case Outcome::ModuleSegmentCount: return "the hex file does not hold exactly one segment";
    case Outcome::ModuleStart: return "the module does not start at 0x08010000";
    case Outcome::ModuleLength: return "the module is 0x4000 bytes or longer";
    case Outcome::ModuleTooShort: return "the module is shorter than its 12-byte header";
    case Outcome::ModuleUnreadable: return "the memory image could not hand out the module";
    case Outcome::DeviceUnreachable: return "no device answered after ten attempts";
    case Outcome::NotInLoader: return "the device did not enter its loader";
    case Outcome::DeviceDidNotReturn: return "the device did not come back after its restart into the loader";
    case Outcome::BlockRefused: return "the device did not acknowledge a block";
    case Outcome::FinishRefused: return "the device did not acknowledge the end of programming";
    case Outcome::Interrupted:
        return "stopped between blocks: the device is in its loader, half written; running the station or "
               "firmware again finishes it";
    }
    return "unknown";
}

const char* Name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success: return "success";
    case Outcome::PackageUnopenable: return "package-unopenable";
    case Outcome::PackageTooShort: return "package-too-short";
    case Outcome::PackageOutsideFile: return "package-outside-file";
    case Outcome::NoManager: return "no-manager";
    case Outcome::ComponentMissing: return "component-missing";
    case Outcome::HexLoadFailed: return "hex-load-failed";
    case Outcome::ModuleSegmentCount: return "module-segment-count";
    case Outcome::ModuleStart: return "module-start";
    case Outcome::ModuleLength: return "module-length";
    case Outcome::ModuleTooShort: return "module-too-short";
    case Outcome::ModuleUnreadable: return "module-unreadable";
    case Outcome::DeviceUnreachable: return "device-unreachable";
    case Outcome::NotInLoader: return "not-in-loader";
    case Outcome::DeviceDidNotReturn: return "device-did-not-return";
    case Outcome::BlockRefused: return "block-refused";
    case Outcome::FinishRefused: return "finish-refused";
    case Outcome::Interrupted: return "interrupted";
    }
    return "unknown";
}

ProcedureResult UpgradeFirmware(CDeviceLink& link, IProgressReport& report, const plat::PathString& packageName)
{
    ProcedureResult result;
    PackageLoad load = LoadFirmwarePackage(packageName);
    switch (load.error) {
    case PackageError::None: break;
    case PackageError::Unopenable:
    case PackageError::TooShort:
        report.SetStatusText(status_text::kPackageMissing);
        result.outcome = load.error == PackageError::Unopenable ? Outcome::PackageUnopenable : Outcome::PackageTooShort;
        result.fileError = load.fileError;
        return result;
    case PackageError::OutsideFile:
        report.SetStatusText(status_text::kPackageDamaged);
        result.outcome = Outcome::PackageOutsideFile;
        return result;
    }
    report.SetStatusText(status_text::kUpgrading);
    const auto image = load.package->image();
    result.sha256 = Sha256Hex(image.data(), image.size());
    const bool done = DownloadFirmware(link, report, load.package->header(), load.package->image().data(), result);
    report.SetStatusText(done ? status_text::kUpgradeSucceeded : status_text::kUpgradeFailed);
    return result;
}

namespace {

// The one connection after a restart failed: the device may just be slow to
// come back, so it is tried again for a bounded time.
bool AwaitRestart(CDeviceLink& link)
{
    for (std::uint32_t waited = 0; waited < kRestartGraceMs; waited += kRestartRetryMs) {
        plat::Pause(kRestartRetryMs);
        if (link.Connect()) return true;
    }
    return false;
}

}  // namespace

bool DownloadFirmware(CDeviceLink& link, IProgressReport& report, const FirmwarePackageHeader& header,
                      const std::uint8_t* image, ProcedureResult& result)
{
    bool connected = false;
    for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
        plat::Pause(kConnectPauseMs);
        connected = link.Connect();
    }
    if (!connected) {
        // The port stays as the last attempt left it.
        result.outcome = Outcome::DeviceUnreachable;
        return false;
    }
    result.deviceAnswered = true;

    if (!link.CheckLoaderMode()) {
        link.Reset('L');
        link.Disconnect();
        plat::Pause(kRestartPauseMs);
        if (!link.Connect() && !AwaitRestart(link)) {
            link.Disconnect();
            result.outcome = Outcome::DeviceDidNotReturn;
            return false;
        }
    }
    const bool inLoader = link.CheckLoaderMode();
    result.modeSeen = true;
    result.modeWord = link.ModeWord();
    if (!inLoader) {
        link.Disconnect();
        result.outcome = Outcome::NotInLoader;
        return false;
    }

    report.SetProgressRange(0, static_cast<std::int32_t>(header.imageLength));
    report.SetProgressPosition(0);

    // The hand-over: none of these outcomes is judged.
    link.ProgramBegin();
    link.ProgramSetAddress(header.startAddress);
    link.ProgramSetLength(header.imageLength);
    link.ProgramSetParam(header.param05, 1);
    link.ProgramSetParam(header.param06, 2);
    link.ProgramSetParam(header.param07, 4);

    if (!WriteBlocks(link, report, header.startAddress, image, header.imageLength, true, result)) {
        link.Disconnect();
        return false;
    }
    report.SetProgressPosition(0);

    const bool finished = link.ProgramFinish();
    if (finished) link.Reset('F');
    link.Disconnect();
    result.outcome = finished ? Outcome::Success : Outcome::FinishRefused;
    return finished;
}

ModuleCheck ReadDebugModule(IMemoryImage& image)
{
    ModuleCheck check;
    ProcedureResult& result = check.result;
    // Zeroed first: a failing image must not leave stale memory to be judged.
    SegmentDescriptor segments[4] = {};
    std::uint32_t count = 4;
    const HRESULT listed = image.GetSegments(segments, &count);
    if (listed < 0) {
        result.outcome = Outcome::ModuleUnreadable;
        result.componentResult = listed;
        return check;
    }
    result.segmentCount = count;
    result.segmentStart = segments[0].start;
    result.segmentLength = segments[0].length;
    if (count != 1) {
        result.outcome = Outcome::ModuleSegmentCount;
    } else if (segments[0].start != kModuleAddress) {
        result.outcome = Outcome::ModuleStart;
    } else if (segments[0].length >= kModuleLimit) {
        result.outcome = Outcome::ModuleLength;
    } else if (segments[0].length < kModuleHeaderSize) {
        result.outcome = Outcome::ModuleTooShort;
    }
    if (result.outcome != Outcome::Success) return check;

    const std::uint32_t moduleLength = segments[0].length;
    check.module.assign(moduleLength, 0);
    const HRESULT read = image.ReadBytes(check.module.data(), kModuleAddress, moduleLength, 0);
    if (read < 0) {
        result.outcome = Outcome::ModuleUnreadable;
        result.componentResult = read;
        check.module.clear();
        return check;
    }
    frame::PutLe32(check.module.data() + 0, kModuleMarker);
    frame::PutLe32(check.module.data() + 4, moduleLength);
    frame::PutLe32(check.module.data() + 8, kModuleFixedWord);
    return check;
}

bool WriteBlocks(CDeviceLink& link, IProgressReport& report, std::uint32_t address, const std::uint8_t* bytes,
                 std::uint32_t length, bool slowBlockPause, ProcedureResult& result)
{
    const std::uint32_t start = address;
    std::uint32_t left = length;
    std::uint32_t block = 0;
    while (left != 0) {
        if (slowBlockPause && address == kSlowBlockAddress) plat::Pause(kSlowBlockPauseMs);
        const std::uint32_t n = std::min(left, kMaxBlock);
        ++block;
        if (report.StopRequested()) {
            result.outcome = Outcome::Interrupted;
            result.failedBlock = block;
            result.failedAddress = address;
            return false;
        }
        if (!link.WriteBlock(address, bytes + (address - start), n)) {
            result.outcome = Outcome::BlockRefused;
            result.failedBlock = block;
            result.failedAddress = address;
            return false;
        }
        address += n;
        left -= n;
        result.bytesAcknowledged = length - left;
        report.SetProgressPosition(static_cast<std::int32_t>(result.bytesAcknowledged));
    }
    return true;
}

ProcedureResult UpdateDebugModule(CDeviceLink& link, IComManager* manager, IProgressReport& report,
                                  const plat::PathString& hexName)
{
    ProcedureResult result;
    if (manager == nullptr) {
        result.outcome = Outcome::NoManager;
        return result;
    }
    HexImage hex;
    HRESULT failure = S_OK;
    if (!hex.Create(manager, failure)) {
        result.outcome = Outcome::ComponentMissing;
        result.componentResult = failure;
        return result;
    }
    const HRESULT loaded = hex.Load(hexName);
    if (loaded != 0) {
        report.SetStatusText(status_text::kHexUnreadable);
        result.outcome = Outcome::HexLoadFailed;
        result.componentResult = loaded;
        result.hexFault = hex.Fault();
        return result;
    }

    ModuleCheck check = ReadDebugModule(hex.image());
    if (!check.result.ok()) return check.result;
    result = check.result;
    const auto moduleLength = static_cast<std::uint32_t>(check.module.size());
    result.sha256 = Sha256Hex(check.module.data(), check.module.size());

    report.SetStatusText(status_text::kPreparingModule);
    // The device goes into its loader whatever it runs; no outcome is judged here.
    const bool first = link.Connect();
    link.Prepare();
    link.Reset('L');
    link.Disconnect();
    plat::Pause(kRestartPauseMs);
    const bool second = link.Connect() || (first && AwaitRestart(link));
    result.deviceAnswered = first || second;
    if (first && !second) {
        result.outcome = Outcome::DeviceDidNotReturn;
        report.SetStatusText(status_text::kModuleFailed);
        return result;
    }

    report.SetStatusText(status_text::kUpdatingModule);
    report.SetProgressRange(0, static_cast<std::int32_t>(moduleLength));
    report.SetProgressPosition(0);

    const bool success = WriteBlocks(link, report, kModuleAddress, check.module.data(), moduleLength, false, result);
    link.Reset('F');
    report.SetProgressPosition(0);
    report.SetStatusText(success ? status_text::kModuleSucceeded : status_text::kModuleFailed);
    return result;
}

}  // namespace korvel
