// The loader packet frame, both directions:
//   length (16-bit LE, whole frame) | code or status | payload | checksum
// The checksum is the low 8 bits of the sum of every byte before it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frame {

inline constexpr std::size_t kOverhead = 4;  // length, code, checksum

std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t length);

// Writes a complete frame into `out`, which has room for payloadLength + 4
// bytes, and returns its length. The payload may already lie at out + 3.
std::size_t Build(std::uint8_t* out, std::uint8_t code, const std::uint8_t* payload, std::size_t payloadLength);

inline std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t GetLe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v)
{
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

}  // namespace frame
