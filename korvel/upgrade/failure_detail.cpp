/*
 * Words what a failure was about, with the outcome deciding which facts are shown. FailureDetail
 * first prepares the pieces that several outcomes share, such as the block and the bytes written,
 * and one switch then joins them with the punctuation of the chosen language. File outcomes give
 * the path or the folder searched, a refused block or lost device gives the block, and USB trouble
 * passes on that layer's words. The wording of hex faults and file errors comes from error_text.
 */
#include "upgrade/failure_detail.h"

#include "upgrade/error_text.h"

namespace korvel {

std::string InterruptedText(bool firmware, bool zh)
{
    if (firmware) {
        return zh ? "设备停在引导程序中，只写入了一部分；再次运行 firmware 即可完成"
                  : "the device is in its loader, half written; running firmware again finishes it";
    }
    return zh ? "设备已复位进入其固件；调试模块只写入了一部分：请再次运行 debug-module"
              : "the device was reset into its firmware; its debug module is half written: run debug-module again";
}

std::string FailureDetail(const FailureFacts& f, bool zh)
{
    if (f.result == nullptr) return {};
    const ProcedureResult& r = *f.result;
    const std::string searched =
        zh ? "在 " + f.folder + " 中查找 " + f.fileName : "searched for " + f.fileName + " in " + f.folder;
    // The pieces from here to the switch are built for every outcome, used or not; for a missing
    // file the block number means nothing and is dropped.
    const std::string block = std::to_string(r.failedBlock);
    const std::string where =
        zh ? "第 " + block + " 块，地址 " + Hex32(r.failedAddress) : "block " + block + " at " + Hex32(r.failedAddress);
    const std::string bytes = std::to_string(r.bytesAcknowledged);
    const std::string written = zh ? "已写入 " + bytes + " 字节" : bytes + " bytes written";
    const char* colon = zh ? "：" : ": ";
    const char* semicolon = zh ? "；" : "; ";
    switch (f.told) {
    case Outcome::PackageMissing:
    case Outcome::PackageUnopenable:
    case Outcome::PackageNoAccess:
    case Outcome::PackageNotRegular:
    case Outcome::PackageTooLarge:
    case Outcome::PackageHeld:
        // The place searched is named only when a folder is known. A file that was named directly
        // has none and goes on to its path and error.
        if (f.fileMissing && !f.folder.empty()) return searched;
        // With no file error recorded the path stands alone, without a separator that leads
        // nowhere.
        if (r.fileError == plat::FileError::None) return f.path;
        // The English words read on from the name ("STM32.fw cannot be opened: ...").
        return f.path + (zh ? "：" : " ") + FileErrorWords(r.fileError, zh);
    case Outcome::PackageTooShort:
    case Outcome::PackageOutsideFile: return f.path;
    case Outcome::HexUnreadable:
    case Outcome::HexMalformed:
    case Outcome::HexLoadFailed: {
        if (f.fileMissing && !f.folder.empty()) return searched;
        // The reader's numbers in the user's language; its own words only where it gave no numbers.
        const bool told = r.hexFault.facts.kind != HEX_FAULT_NONE || !r.hexFault.text.empty() || r.hexFault.code != 0;
        // An untouched fault has no facts, no text and code S_OK. HexFaultText would call it
        // "unknown error", so it is not asked.
        const std::string text = told ? HexFaultText(r.hexFault, zh) : std::string();
        if (r.hexFault.line == 0) return text.empty() ? f.path : f.path + colon + text;
        const std::string line = std::to_string(r.hexFault.line);
        return zh ? f.path + " 第 " + line + " 行" + (text.empty() ? "" : colon + text)
                  : f.path + " line " + line + (text.empty() ? "" : colon + text);
    }
    case Outcome::ModuleSegmentCount:
    case Outcome::ModuleStart:
    case Outcome::ModuleLength:
    case Outcome::ModuleTooShort: {
        // All four outcomes show count, start and length together. One segment reads "JTAG.hex: 1
        // segment, the first at 0x08000000, 4096 bytes long"; a count of 0 takes the plural.
        const std::string count = std::to_string(r.segmentCount);
        return zh ? f.path + "：" + count + " 个数据段，第一个位于 " + Hex32(r.segmentStart) + "，长 " +
                        std::to_string(r.segmentLength) + " 字节"
                  : f.path + ": " + count + (r.segmentCount == 1 ? " segment" : " segments") + ", the first at " +
                        Hex32(r.segmentStart) + ", " + std::to_string(r.segmentLength) + " bytes long";
    }
    case Outcome::BlockRefused: return where + colon + ExchangeText(r.exchange, zh) + semicolon + written;
    case Outcome::DeviceGone: return where + semicolon + written;
    case Outcome::Interrupted:
        return (zh ? "停在" + where + "之前" : "stopped before " + where) + semicolon + written + colon +
               InterruptedText(f.firmware, zh);
    case Outcome::ExtraAnswers: {
        // Zero acknowledged bytes is said as "before any block", not as a count of 0.
        const std::string sent = r.bytesAcknowledged == 0
                                     ? (zh ? "尚未写入任何数据块" : "before any block")
                                     : (zh ? "已确认 " + bytes + " 字节" : bytes + " bytes acknowledged");
        // The same split as in InterruptedText: only the firmware procedure leaves the device in
        // its loader.
        const std::string device = f.firmware
                                       ? (zh ? "设备停在引导程序中" : "the device stays in its loader")
                                       : (zh ? "设备已复位进入其固件" : "the device was reset into its firmware");
        return sent + semicolon + device;
    }
    case Outcome::FinishRefused: return ExchangeText(r.exchange, zh);
    case Outcome::DeviceBusy:
    case Outcome::NoAccess:
    case Outcome::WinUsbMissing:
    case Outcome::UsbUnavailable:
    // Empty `usb` gives an empty detail, not a bare "USB: ". The std::string is needed because a
    // literal and a const char* cannot be added.
    case Outcome::DeviceUnreachable: return f.usb.empty() ? std::string() : "USB" + std::string(colon) + f.usb;
    default: return {};
    }
}

}  // namespace korvel
