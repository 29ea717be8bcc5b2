#include "shell/failure_tip.h"

#include "upgrade/error_text.h"

namespace korvel {

namespace {

// What the reason is about: the file and folder, the block, the answer.
std::string Detail(const TipFacts& f, bool zh)
{
    const ProcedureResult& r = *f.result;
    const std::string searched =
        zh ? "在 " + f.folder + " 中查找 " + f.fileName : "searched for " + f.fileName + " in " + f.folder;
    const std::string block = std::to_string(r.failedBlock);
    const std::string where =
        zh ? "第 " + block + " 块，地址 " + Hex32(r.failedAddress) : "block " + block + " at " + Hex32(r.failedAddress);
    switch (f.told) {
    case Outcome::PackageMissing: return searched;
    case Outcome::PackageUnopenable:
    case Outcome::PackageTooShort:
    case Outcome::PackageOutsideFile:
    case Outcome::PackageNoAccess:
    case Outcome::PackageNotRegular:
    case Outcome::PackageTooLarge:
    case Outcome::PackageHeld: return f.path;
    case Outcome::HexUnreadable:
    case Outcome::HexMalformed:
    case Outcome::HexLoadFailed: {
        if (f.fileMissing) return searched;
        const std::string& path = f.path;
        // The reader's numbers in the user's language; its own words only where it gave no numbers.
        const bool told = r.hexFault.facts.kind != HEX_FAULT_NONE || !r.hexFault.text.empty();
        const std::string text = told ? HexFaultText(r.hexFault, zh) : std::string();
        if (r.hexFault.line == 0) return text.empty() ? path : path + (zh ? "：" : ": ") + text;
        const std::string line = std::to_string(r.hexFault.line);
        return zh ? path + " 第 " + line + " 行" + (text.empty() ? "" : "：" + text)
                  : path + " line " + line + (text.empty() ? "" : ": " + text);
    }
    case Outcome::ModuleSegmentCount:
    case Outcome::ModuleStart:
    case Outcome::ModuleLength:
    case Outcome::ModuleTooShort: {
        const std::string& path = f.path;
        const std::string count = std::to_string(r.segmentCount);
        return zh ? path + "：" + count + " 个数据段，第一个位于 " + Hex32(r.segmentStart) + "，长 " +
                        std::to_string(r.segmentLength) + " 字节"
                  : path + ": " + count + (r.segmentCount == 1 ? " segment" : " segments") + ", the first at " +
                        Hex32(r.segmentStart) + ", " + std::to_string(r.segmentLength) + " bytes long";
    }
    case Outcome::BlockRefused: return where + (zh ? "：" : ": ") + ExchangeText(r.exchange, zh);
    case Outcome::DeviceGone: return where;
    case Outcome::FinishRefused: return ExchangeText(r.exchange, zh);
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
