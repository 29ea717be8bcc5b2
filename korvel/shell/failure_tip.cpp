#include "shell/failure_tip.h"

#include <cstdio>

namespace korvel {

namespace {

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string InFolder(const std::string& folder, const char* name)
{
    return folder.empty() || folder.back() == '/' || folder.back() == '\\'
               ? folder + name
               : folder + static_cast<char>(plat::kDirSeparator) + name;
}

std::string ExchangeTextZh(ExchangeResult result)
{
    switch (result) {
    case ExchangeResult::NoPort: return "没有传输组件";
    case ExchangeResult::ReadFailed: return "超时没有应答";
    case ExchangeResult::BadAnswer: return "应答过短，没有状态字节";
    case ExchangeResult::NotAnswered: return "请求未能发出";
    default: break;
    }
    char text[24];
    std::snprintf(text, sizeof text, "状态 0x%02X", static_cast<unsigned>(result));
    return text;
}

// What the reason is about: the file and folder, the block, the answer.
std::string Detail(const TipFacts& f, bool zh)
{
    const ProcedureResult& r = *f.result;
    const char* package = "STM32.fw";
    const char* hex = "JTAG.hex";
    const std::string block = std::to_string(r.failedBlock);
    switch (f.told) {
    case Outcome::PackageMissing:
        return zh ? "在 " + f.folder + " 中查找 " + package
                  : std::string("searched for ") + package + " in " + f.folder;
    case Outcome::PackageUnopenable:
    case Outcome::PackageTooShort:
    case Outcome::PackageOutsideFile:
    case Outcome::PackageNoAccess:
    case Outcome::PackageNotRegular:
    case Outcome::PackageTooLarge:
    case Outcome::PackageHeld: return InFolder(f.folder, package);
    case Outcome::HexUnreadable:
    case Outcome::HexMalformed:
    case Outcome::HexLoadFailed: {
        if (f.fileMissing) {
            return zh ? "在 " + f.folder + " 中查找 " + hex : std::string("searched for ") + hex + " in " + f.folder;
        }
        const std::string path = InFolder(f.folder, hex);
        const std::string text = r.hexFault.text.empty() ? std::string() : r.hexFault.text;
        if (r.hexFault.line == 0) return text.empty() ? path : path + (zh ? "：" : ": ") + text;
        const std::string line = std::to_string(r.hexFault.line);
        return zh ? path + " 第 " + line + " 行" + (text.empty() ? "" : "：" + text)
                  : path + " line " + line + (text.empty() ? "" : ": " + text);
    }
    case Outcome::ModuleSegmentCount:
    case Outcome::ModuleStart:
    case Outcome::ModuleLength:
    case Outcome::ModuleTooShort: {
        const std::string path = InFolder(f.folder, hex);
        const std::string count = std::to_string(r.segmentCount);
        return zh ? path + "：" + count + " 个数据段，第一个位于 " + Hex32(r.segmentStart) + "，长 " +
                        std::to_string(r.segmentLength) + " 字节"
                  : path + ": " + count + (r.segmentCount == 1 ? " segment" : " segments") + ", the first at " +
                        Hex32(r.segmentStart) + ", " + std::to_string(r.segmentLength) + " bytes long";
    }
    case Outcome::BlockRefused:
        return zh ? "第 " + block + " 块，地址 " + Hex32(r.failedAddress) + "：" + ExchangeTextZh(r.exchange)
                  : "block " + block + " at " + Hex32(r.failedAddress) + ": " + ExchangeText(r.exchange);
    case Outcome::DeviceGone:
        return zh ? "第 " + block + " 块，地址 " + Hex32(r.failedAddress)
                  : "block " + block + " at " + Hex32(r.failedAddress);
    case Outcome::FinishRefused: return zh ? ExchangeTextZh(r.exchange) : ExchangeText(r.exchange);
    default: return {};
    }
}

}  // namespace

std::string FailureTip(const TipFacts& facts, bool chinese)
{
    if (facts.result == nullptr || facts.told == Outcome::Success) return {};
    const OutcomeRow& row = Row(facts.told);
    const std::string detail = Detail(facts, chinese);
    if (chinese) {
        return std::string("原因：") + row.reasonZh + (detail.empty() ? "" : "（" + detail + "）") + "。\n下一步：" +
               row.nextZh + "。";
    }
    return std::string("Why: ") + row.reasonEn + (detail.empty() ? "" : " (" + detail + ")") +
           ".\nNext: " + row.nextEn + ".";
}

}  // namespace korvel
