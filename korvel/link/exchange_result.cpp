/*
 * Turns an exchange result into words for a message. The link's own codes are looked up in a table
 * of English and Chinese texts, and a result without a row there, such as a status byte, is
 * printed as a hex number.
 */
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
    {ExchangeResult::Unproven, "its acknowledgement could not be told from an earlier request's late one",
     "无法确认应答属于本次请求还是之前请求的迟到应答"},
    {ExchangeResult::ExtraAnswer, "the device answered more often than it was asked", "设备的应答多于请求"},
};

}  // namespace

std::string ExchangeText(ExchangeResult result, bool chinese)
{
    for (const ResultText& text : kTexts) {
        if (text.result == result) return chinese ? text.chinese : text.english;
    }
    char text[32];
    // A status keeps two digits, so 5 gives "status 0x05", and even eight digits would fit the
    // buffer.
    std::snprintf(text, sizeof text, chinese ? "状态 0x%02X" : "status 0x%02X", static_cast<unsigned>(result));
    return text;
}
