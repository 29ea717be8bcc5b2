/*
 * Builds loader packet frames around a code and payload, with the checksum computed last over
 * everything before it.
 */
#include "link/frame.h"

#include <cstring>

namespace frame {

std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

std::size_t Build(std::uint8_t* out, std::uint8_t code, const std::uint8_t* payload, std::size_t payloadLength)
{
    const std::size_t length = payloadLength + kOverhead;
    PutLe16(out, static_cast<std::uint32_t>(length));
    out[2] = code;
    if (payloadLength != 0 && payload != out + 3) std::memmove(out + 3, payload, payloadLength);
    // Code 1 without a payload sums to 4 + 0 + 1, giving 04 00 01 05.
    out[length - 1] = Checksum(out, length - 1);
    return length;
}

}  // namespace frame
