// The one UTF-8 decoder: names and texts that are not valid UTF-8 are kept
// byte for byte wherever they go (paths, records), so each use needs to know
// exactly where a valid sequence ends.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// The length (1 to 4) of the valid UTF-8 sequence at text[i], with its code
// point in `c`; 0 when the byte there starts none: a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate, or past U+10FFFF.
inline std::size_t DecodeUtf8(const std::string& text, std::size_t i, char32_t& c)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07;
    } else {
        return 0;
    }
    if (i + extra >= text.size()) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return extra + 1;
}

}  // namespace plat
