#include "link/exchange_result.h"

#include <cstdio>

std::string ExchangeText(ExchangeResult result)
{
    switch (result) {
    case ExchangeResult::NoPort: return "no transport: the link has no port";
    case ExchangeResult::ReadFailed: return "no answer in time";
    case ExchangeResult::BadAnswer: return "an answer too short to hold a status";
    case ExchangeResult::NotAnswered: return "the request could not be sent";
    default: break;
    }
    char text[24];
    std::snprintf(text, sizeof text, "status 0x%02X", static_cast<unsigned>(result));
    return text;
}
