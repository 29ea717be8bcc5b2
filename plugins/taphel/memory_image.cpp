/*
 * Holds the bytes of one address range in m_bytes and a flag for each in m_set, both indexed by
 * address minus m_base. DefineRange sizes the two together and must come before bytes can be
 * written or read, since the range is empty until then. Writes and reads pass the same bounds
 * check, and GetSegments rebuilds the runs from the flags on each call.
 */
#include "memory_image.h"

#include <algorithm>
#include <cstring>

namespace taphel {

HRESULT MemoryImage::DefineRange(std::uint32_t base, std::uint32_t size, std::uint32_t fillValue)
{
    if (std::uint64_t{base} + size > 0x100000000ull) return E_INVALIDARG;
    try {
        // Both vectors are built before either is swapped in, so a failed allocation leaves the
        // old range and its contents whole.
        std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(fillValue));
        std::vector<bool> set(size, false);
        m_bytes.swap(bytes);
        m_set.swap(set);
    } catch (...) {
        // bad_alloc, or a size a 32-bit vector cannot hold: nothing may cross the boundary.
        return E_OUTOFMEMORY;
    }
    m_base = base;
    m_size = size;
    m_fill = static_cast<std::uint8_t>(fillValue);
    return S_OK;
}

HRESULT MemoryImage::GetRange(std::uint32_t* base, std::uint32_t* size)
{
    if (base == nullptr || size == nullptr) return E_POINTER;
    *base = m_base;
    *size = m_size;
    return S_OK;
}

HRESULT MemoryImage::Clear()
{
    std::fill(m_bytes.begin(), m_bytes.end(), m_fill);
    std::fill(m_set.begin(), m_set.end(), false);
    return S_OK;
}

bool MemoryImage::Inside(std::uint32_t address, std::uint32_t length) const
{
    // The sum is 64-bit, so a length that would wrap past 0xFFFFFFFF is refused.
    return address >= m_base && std::uint64_t{address} + length <= std::uint64_t{m_base} + m_size;
}

HRESULT MemoryImage::GetSegments(SegmentDescriptor* descriptors, std::uint32_t* count)
{
    if (count == nullptr) return E_POINTER;
    // Without descriptors nothing is written, and a caller can ask for the count first.
    const std::uint32_t room = descriptors ? *count : 0;
    std::uint32_t runs = 0;
    std::uint32_t i = 0;
    while (i < m_size) {
        if (!m_set[i]) {
            ++i;
            continue;
        }
        const std::uint32_t start = i;
        while (i < m_size && m_set[i]) ++i;
        if (runs < room) descriptors[runs] = {m_base + start, i - start, {0, 0}};
        // Counted even when there was no room for it.
        ++runs;
    }
    *count = runs;
    return S_OK;
}

HRESULT MemoryImage::WriteBytes(const std::uint8_t* buffer, std::uint32_t address, std::uint32_t length, std::uint32_t)
{
    if (length == 0) return S_OK;
    if (buffer == nullptr) return E_POINTER;
    if (!Inside(address, length)) return HEX_E_OUTSIDE;
    const std::uint32_t offset = address - m_base;
    // The whole span is compared before the copy; writing an equal value again is allowed.
    for (std::uint32_t k = 0; k < length; ++k) {
        if (m_set[offset + k] && m_bytes[offset + k] != buffer[k]) return HEX_E_CONFLICT;
    }
    std::memcpy(m_bytes.data() + offset, buffer, length);
    std::fill_n(m_set.begin() + offset, length, true);
    return S_OK;
}

HRESULT MemoryImage::ReadBytes(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length, std::uint32_t)
{
    if (length == 0) return S_OK;
    if (buffer == nullptr) return E_POINTER;
    if (!Inside(address, length)) return HEX_E_OUTSIDE;
    std::memcpy(buffer, m_bytes.data() + (address - m_base), length);
    return S_OK;
}

}  // namespace taphel
