#include "shell/failure_tip.h"

namespace korvel {

std::string FailureTip(const TipFacts& facts, bool chinese)
{
    if (facts.result == nullptr || facts.told == Outcome::Success) return {};
    const OutcomeRow& row = Row(facts.told);
    const std::string detail = FailureDetail(facts, chinese);
    if (chinese) {
        return std::string("原因：") + row.reasonZh + (detail.empty() ? "" : "（" + detail + "）") + "。\n下一步：" +
               NextStep(facts.told, true) + "。";
    }
    return std::string("Why: ") + row.reasonEn + (detail.empty() ? "" : " (" + detail + ")") +
           ".\nNext: " + NextStep(facts.told, false) + ".";
}

}  // namespace korvel
