// The two procedures the buttons run: the firmware upgrade from a package and
// the debug-module update from a hex file. They talk to the device only
// through the link and report only through IProgressReport, so the window,
// the command line and the tests run the very same code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "icom_manager.h"
#include "link/device_link.h"
#include "upgrade/firmware_package.h"
#include "upgrade/hex_image.h"
#include "upgrade/outcome.h"

namespace korvel {

// The operator's texts, exactly as shown.
namespace status_text {
inline constexpr char kPackageMissing[] = "程序文件丢失,请联系设备厂商";
inline constexpr char kPackageDamaged[] = "程序文件损坏,请联系设备厂商";
inline constexpr char kUpgrading[] = "升级进行中......";
inline constexpr char kUpgradeSucceeded[] = "升级成功";
inline constexpr char kUpgradeFailed[] = "升级失败";
inline constexpr char kHexUnreadable[] = "JTAG.hex文件读取失败";
inline constexpr char kPreparingModule[] = "准备更新调试模块......";
inline constexpr char kUpdatingModule[] = "正在更新调试模块......";
inline constexpr char kModuleSucceeded[] = "更新调试模块成功";
inline constexpr char kModuleFailed[] = "更新调试模块失败!";
}  // namespace status_text

// Where the procedures show what they do: the status line and the progress bar.
class IProgressReport {
public:
    virtual void SetStatusText(std::string text) = 0;  // UTF-8
    virtual void SetProgressRange(std::int32_t lower, std::int32_t upper) = 0;
    virtual void SetProgressPosition(std::int32_t position) = 0;
    // Asked before every block: true stops the write there (an operator's
    // second Ctrl-C). The window never asks to stop.
    virtual bool StopRequested() { return false; }
    // A pause the procedure makes for the device ("waiting for the loader"),
    // until the next report; `pauseMs` > 0: a pause of that length starts
    // now, which a console may count. The window shows none.
    virtual void Waiting(const std::string& /*what*/, std::uint32_t /*pauseMs*/ = 0) {}

protected:
    ~IProgressReport() = default;
};

struct ProcedureResult {
    Outcome outcome = Outcome::Success;
    std::uint32_t failedBlock = 0;    // 1-based, with BlockRefused (and Interrupted: the block not sent)
    std::uint32_t failedAddress = 0;  // with BlockRefused
    std::uint32_t bytesAcknowledged = 0;
    std::int32_t componentResult = 0;  // the failing call's own result, where there is one
    std::uint32_t segmentCount = 0;    // with the module checks
    std::uint32_t segmentStart = 0;
    std::uint32_t segmentLength = 0;
    bool deviceAnswered = false;                        // a connection succeeded at some point
    HexLoadFault hexFault;                              // with HexLoadFailed: the reader's own account
    plat::FileError fileError = plat::FileError::None;  // with PackageUnopenable: why
    std::string sha256;                                 // of the image or the stamped module, once known
    std::uint32_t address = 0;                          // where the image or module goes, once known
    bool modeSeen = false;                              // the device's mode word, when it was asked
    std::uint32_t modeWord = 0;
    // With BlockRefused and FinishRefused: what the failing exchange came to
    // (a status other than the acknowledgement, or no answer at all).
    ExchangeResult exchange = ExchangeResult::NotAnswered;

    bool ok() const { return outcome == Outcome::Success; }
};

inline constexpr std::uint32_t kMaxBlock = 256;
inline constexpr int kConnectAttempts = 10;
inline constexpr std::uint32_t kConnectPauseMs = 200;
inline constexpr std::uint32_t kRestartPauseMs = 2000;
// A device that is not back after kRestartPauseMs (re-enumeration and driver
// binding can take longer) is waited for this much longer, tried this often.
inline constexpr std::uint32_t kRestartGraceMs = 8000;
inline constexpr std::uint32_t kRestartRetryMs = 200;
inline constexpr std::uint32_t kSlowBlockAddress = 0x0800E800;
inline constexpr std::uint32_t kSlowBlockPauseMs = 10;

// Firmware upgrade: loads the package, then runs DownloadFirmware. May throw
// CFileException (a read error after the package was opened).
ProcedureResult UpgradeFirmware(CDeviceLink& link, IProgressReport& report, const plat::PathString& packageName,
                                PackageHold hold = PackageHold::Exclusive);

// Brings the device into its loader, hands over the header and writes the
// image; true when the device acknowledged ProgramFinish.
bool DownloadFirmware(CDeviceLink& link, IProgressReport& report, const FirmwarePackageHeader& header,
                      const std::uint8_t* image, ProcedureResult& result);

// Debug-module update from a hex file. May throw CMemoryException.
inline constexpr plat::PathChar kHexFileName[] = PLAT_TEXT("JTAG.hex");
inline constexpr std::uint32_t kModuleAddress = 0x08010000;
inline constexpr std::uint32_t kModuleLimit = 0x4000;  // the module is shorter than this
inline constexpr std::uint32_t kModuleMarker = 0x13949868;
inline constexpr std::uint32_t kModuleFixedWord = 0xFFFF0001;
inline constexpr std::uint32_t kModuleHeaderSize = 12;

ProcedureResult UpdateDebugModule(CDeviceLink& link, IComManager* manager, IProgressReport& report,
                                  const plat::PathString& hexName);

// What the debug-module update checks of a memory image, without a device:
// the segments, and the module bytes with the header stamped over them.
struct ModuleCheck {
    ProcedureResult result;  // Success, or the module outcome that stops the update
    std::vector<std::uint8_t> module;
};
ModuleCheck ReadDebugModule(IMemoryImage& image);

// Writes `length` bytes from `address` in acknowledged blocks of at most
// kMaxBlock, moving the progress bar; with `slowBlockPause`, the pause before
// the block at kSlowBlockAddress. On a refused block: false, with the block
// and its address in `result`.
bool WriteBlocks(CDeviceLink& link, IProgressReport& report, std::uint32_t address, const std::uint8_t* bytes,
                 std::uint32_t length, bool slowBlockPause, ProcedureResult& result);

}  // namespace korvel
