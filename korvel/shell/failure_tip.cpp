/*
 * Composes the two-line tip from the outcome's row, which supplies the reason and the next step,
 * and puts the failure detail in brackets after the reason when there is any.
 */
#include "shell/failure_tip.h"

namespace korvel {

std::string FailureTip(const TipFacts& facts, bool chinese)
{
    if (facts.result == nullptr || facts.told == Outcome::Success) return {};
    const OutcomeRow& row = Row(facts.told);
    const std::string detail = FailureDetail(facts, chinese);
    if (chinese) {
        return std::string("原因：") + row.reasonZh + (detail.empty() ? "" : "（" + detail + "）") + "。\n下一步：" +
               row.nextZh + "。";
    }
    return std::string("Why: ") + row.reasonEn + (detail.empty() ? "" : " (" + detail + ")") +
           ".\nNext: " + row.nextEn + ".";
}

}  // namespace korvel
