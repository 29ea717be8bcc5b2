#include "link/exchange_result.h"

#include <cstdio>

namespace {

struct ResultText {
    ExchangeResult result;
    const char* english;
    const char* chinese;
};

constexpr ResultText kTexts[] = {
    {ExchangeResult::NoPort, "no transport: the link has no port", "没有传输组件"},
    {ExchangeResult::ReadFailed, "no answer in time", "超时没有应答"},
    {ExchangeResult::BadAnswer, "an answer too short to hold a status", "应答过短，没有状态字节"},
    {ExchangeResult::NotAnswered, "the request could not be sent", "请求未能发出"},
};

}  // namespace

std::string ExchangeText(ExchangeResult result, bool chinese)
{
    for (const ResultText& text : kTexts) {
        if (text.result == result) return chinese ? text.chinese : text.english;
    }
    char text[32];
    std::snprintf(text, sizeof text, chinese ? "状态 0x%02X" : "status 0x%02X", static_cast<unsigned>(result));
    return text;
}
