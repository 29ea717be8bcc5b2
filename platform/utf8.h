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

// Text from outside (a device's serial number or descriptor, its error
// words) as a terminal, a listing or a line of text may show it: control
// characters (C0, DEL, C1), the bidirectional overrides and bytes that are
// not UTF-8 become escapes (\x1b, \u202e), a backslash is doubled; all
// else stays. So such text can neither steer a terminal nor add a line.
inline std::string Printable(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(text, i, c);
        const bool control = length == 1 && (c < 0x20 || c == 0x7F);
        const bool hidden = length > 1 && ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                                           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029);
        if (length == 0 || control) {
            const auto byte = static_cast<unsigned char>(text[i]);
            out.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 15]);
            ++i;
        } else if (hidden) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.append(1, kHex[(c >> shift) & 15]);
            i += length;
        } else if (text[i] == '\\') {
            out.append("\\\\");
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace plat
