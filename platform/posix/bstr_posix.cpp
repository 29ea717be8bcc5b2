/*
 * Builds wide strings that carry their byte length in front. The caller holds a pointer past the
 * header, so SysFreeString steps back by the same kHeader to reach the malloc block.
 */
#include "comtypes.h"

#include <cstdlib>
#include <cwchar>
#include <limits>

namespace {
// The prefix sits right before the characters; keep those aligned for OLECHAR.
constexpr std::size_t kHeader = alignof(OLECHAR) > sizeof(std::uint32_t) ? alignof(OLECHAR) : sizeof(std::uint32_t);
}  // namespace

BSTR SysAllocString(const OLECHAR* text)
{
    if (text == nullptr) return nullptr;
    const std::size_t chars = std::wcslen(text);
    // Keeps the byte count within the 32-bit prefix: with a 4-byte OLECHAR, up to 1073741822
    // characters pass.
    if (chars > (std::numeric_limits<std::uint32_t>::max() - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
    const std::uint32_t bytes = static_cast<std::uint32_t>(chars * sizeof(OLECHAR));
    auto* block = static_cast<char*>(std::malloc(kHeader + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    std::memcpy(block + kHeader - sizeof bytes, &bytes, sizeof bytes);
    auto* string = reinterpret_cast<OLECHAR*>(block + kHeader);
    std::memcpy(string, text, bytes);
    string[chars] = 0;
    return string;
}

void SysFreeString(BSTR text)
{
    if (text == nullptr) return;
    std::free(reinterpret_cast<char*>(text) - kHeader);
}
