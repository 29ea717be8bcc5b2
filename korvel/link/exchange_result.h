// What one request/answer exchange came to: the answer's status byte
// (0..255), or one of the link's own results. The values are the protocol
// description's, so they still compare and log as the plain numbers.
#pragma once

#include <cstdint>
#include <string>

enum class ExchangeResult : std::int32_t {
    // 0..255: the status byte of the answer, made by FromStatus.
    NoPort = -1,           // the link has no port
    ReadFailed = 258,      // a read of the answer failed or timed out
    BadAnswer = 0x80F0,    // no answer buffer, or an answer shorter than 3 bytes
    NotAnswered = 0x80FF,  // the request was not written, or no answer was asked for
    // The link's ledger of late answers (not among the protocol's own codes):
    Unproven = 0x80F1,     // an acknowledgement that could have been an earlier request's late one
    ExtraAnswer = 0x80F2,  // the device answered more often than it was asked: the stream is shifted
};

constexpr ExchangeResult FromStatus(std::uint8_t status) { return static_cast<ExchangeResult>(status); }

constexpr bool IsStatus(ExchangeResult result)
{
    const auto value = static_cast<std::int32_t>(result);
    return value >= 0 && value <= 0xFF;
}

// The device acknowledges a request by echoing its command code as status.
constexpr bool Acknowledges(ExchangeResult result, std::uint8_t command) { return result == FromStatus(command); }

// "status 0xC1", "no answer in time", ...: for the line that says why a
// command failed; in Chinese for the window of a Chinese user.
std::string ExchangeText(ExchangeResult result, bool chinese = false);
