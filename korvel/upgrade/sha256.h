// SHA-256 (FIPS 180-4), for the records of what was sent to a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

// The digest of `length` bytes, as 64 lower-case hex digits.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace korvel
