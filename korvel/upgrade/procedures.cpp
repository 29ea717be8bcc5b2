#include "upgrade/procedures.h"

#include <algorithm>

#include "link/frame.h"
#include "platform/pause.h"
#include "upgrade/error_text.h"
#include "upgrade/framework_error.h"
#include "upgrade/sha256.h"

namespace korvel {

ProcedureResult UpgradeFirmware(CDeviceLink& link, IProgressReport& report, const plat::PathString& packageName,
                                PackageHold hold)
{
    ProcedureResult result;
    PackageLoad load = LoadFirmwarePackage(packageName, hold);
    switch (load.error) {
    case PackageError::None: break;
    case PackageError::Unopenable:
    case PackageError::TooShort:
        report.SetStatusText(status_text::kPackageMissing);
        result.outcome = PackageOutcome(load.error);
        result.fileError = load.fileError;
        return result;
    case PackageError::OutsideFile:
        report.SetStatusText(status_text::kPackageDamaged);
        result.outcome = PackageOutcome(load.error);
        return result;
    }
    report.SetStatusText(status_text::kUpgrading);
    const auto image = load.package->image();
    result.sha256 = Sha256Hex(image.data(), image.size());
    result.address = load.package->header().startAddress;
    const bool done = DownloadFirmware(link, report, load.package->header(), load.package->image().data(), result);
    report.SetStatusText(done ? status_text::kUpgradeSucceeded : status_text::kUpgradeFailed);
    return result;
}

namespace {

// Cuts to one decimal and does not round: 2000 gives 2.0 s, and 2250 gives 2.2 s.
std::string Seconds(std::uint32_t ms)
{
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// How a command that was not acknowledged ends the procedure: as `otherwise`,
// unless the device had answered more often than it was asked.
Outcome FailedExchange(const CDeviceLink& link, Outcome otherwise)
{
    return link.LastExchange() == ExchangeResult::ExtraAnswer ? Outcome::ExtraAnswers : otherwise;
}

// The one connection after a restart failed: the device may just be slow to
// come back, so it is tried again for a bounded time.
bool AwaitRestart(CDeviceLink& link, IProgressReport& report)
{
    // Counts the pauses alone: 8000 / 200 makes 40 tries, shown as 2.0 s up to 9.8 s. Time spent
    // inside Connect comes on top, so the real wait can be longer.
    for (std::uint32_t waited = 0; waited < kRestartGraceMs; waited += kRestartRetryMs) {
        report.Waiting("waiting for the device to restart (" + Seconds(kRestartPauseMs + waited) + ")");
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
        report.Waiting("waiting for the loader", kRestartPauseMs);
        plat::Pause(kRestartPauseMs);
        if (!link.Connect() && !AwaitRestart(link, report)) {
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

    // The acknowledgement proves the finish only when the answer to a ping
    // sent behind it comes next; only then does the device go back into its firmware.
    const bool finished = link.ProgramFinish() && link.Confirm();
    if (finished) link.Reset('F');
    result.outcome = finished ? Outcome::Success : FailedExchange(link, Outcome::FinishRefused);
    if (!finished) result.exchange = link.LastExchange();
    link.Disconnect();
    return finished;
}

// Works without a device. The module is filled just when the outcome is Success; on each failure
// it is empty.
ModuleCheck ReadDebugModule(IMemoryImage& image)
{
    ModuleCheck check;
    ProcedureResult& result = check.result;
    // Zeroed first: a failing image must not leave stale memory to be judged.
    SegmentDescriptor segments[4] = {};
    // Goes in as the room in the array and comes back as the number of segments.
    std::uint32_t count = 4;
    const HRESULT listed = image.GetSegments(segments, &count);
    if (listed < 0) {
        result.outcome = Outcome::ModuleUnreadable;
        result.componentResult = listed;
        return check;
    }
    // Stored before the checks, so a rejected file's result shows what was found.
    result.segmentCount = count;
    result.segmentStart = segments[0].start;
    result.segmentLength = segments[0].length;
    // The count comes first, because segments[0] describes the whole module just when it is the
    // sole segment. Lengths from 12 to 0x3FFF bytes pass; 0x4000 is already ModuleLength.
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
    // Overwrites the first 12 bytes from the hex file, so it must follow ReadBytes; the minimum
    // length checked above makes room for it. Values go in low byte first: a length of 0x1234 is
    // stored as 34 12 00 00.
    frame::PutLe32(check.module.data() + 0, kModuleMarker);
    frame::PutLe32(check.module.data() + 4, moduleLength);
    frame::PutLe32(check.module.data() + 8, kModuleFixedWord);
    return check;
}

// Address and count advance after an acknowledgement, so the result stays exact at a stop. With
// 600 bytes the blocks are 256, 256 and 88; if the third is refused, failedBlock is 3,
// failedAddress is start + 512 and bytesAcknowledged is 512. A length of 0 succeeds without
// sending anything.
bool WriteBlocks(CDeviceLink& link, IProgressReport& report, std::uint32_t address, const std::uint8_t* bytes,
                 std::uint32_t length, bool slowBlockPause, ProcedureResult& result)
{
    const std::uint32_t start = address;
    std::uint32_t left = length;
    std::uint32_t block = 0;
    while (left != 0) {
        // Applies when a block begins exactly at this address, so the start must lie a multiple of
        // 256 bytes below it. From 0x08008000 it is the 105th block.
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
            result.outcome = FailedExchange(link, Outcome::BlockRefused);
            result.exchange = link.LastExchange();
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
    result.address = kModuleAddress;

    report.SetStatusText(status_text::kPreparingModule);
    // The device goes into its loader whatever it runs; no outcome is judged
    // here. A board not there yet (still restarting from the firmware's own
    // last reset, say) is waited for as the firmware upgrade waits for it:
    // a reset sent to nobody would leave it in its firmware for the blocks.
    bool first = link.Connect();
    for (int attempt = 1; attempt < kConnectAttempts && !first; ++attempt) {
        plat::Pause(kConnectPauseMs);
        first = link.Connect();
    }
    link.Prepare();
    link.Reset('L');
    link.Disconnect();
    report.Waiting("waiting for the loader", kRestartPauseMs);
    plat::Pause(kRestartPauseMs);
    const bool second = link.Connect() || (first && AwaitRestart(link, report));
    result.deviceAnswered = first || second;
    if (first && !second) {
        result.outcome = Outcome::DeviceDidNotReturn;
        report.SetStatusText(status_text::kModuleFailed);
        return result;
    }

    report.SetStatusText(status_text::kUpdatingModule);
    report.SetProgressRange(0, static_cast<std::int32_t>(moduleLength));
    report.SetProgressPosition(0);

    // Nothing at the device checks that every block of the module came: the
    // link looks before each, so a doubled answer never covers a lost one.
    link.LookBeforeEveryBlock(true);
    bool success = WriteBlocks(link, report, kModuleAddress, check.module.data(), moduleLength, false, result);
    link.LookBeforeEveryBlock(false);
    if (success && !link.Confirm()) {
        // An answer left over (the acknowledgements were shifted, and one of
        // them was not a block's), or no answer to the ping at all: the last
        // block is not proven.
        success = false;
        result.outcome = FailedExchange(link, Outcome::BlockRefused);
        result.exchange = link.LastExchange();
        if (result.outcome == Outcome::BlockRefused) {
            result.failedBlock = (moduleLength + kMaxBlock - 1) / kMaxBlock;
            result.bytesAcknowledged = (result.failedBlock - 1) * kMaxBlock;
            result.failedAddress = kModuleAddress + result.bytesAcknowledged;
        }
    }
    link.Reset('F');
    report.SetProgressPosition(0);
    report.SetStatusText(success ? status_text::kModuleSucceeded : status_text::kModuleFailed);
    return result;
}

}  // namespace korvel
