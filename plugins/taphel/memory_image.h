// A byte image of a device address range: which bytes were set, and their
// values; unset bytes read as the range's fill value.
#pragma once

#include <vector>

#include "com_object.h"

namespace taphel {

class MemoryImage final : public ComObject<MemoryImage, IMemoryImage, IImageRange> {
public:
    HRESULT STDMETHODCALLTYPE DefineRange(std::uint32_t base, std::uint32_t size, std::uint32_t fillValue) override;
    HRESULT STDMETHODCALLTYPE Clear() override;
    // Segments are the maximal runs of set bytes, in address order. At most
    // *count descriptors are written; *count then holds the number of runs.
    HRESULT STDMETHODCALLTYPE GetSegments(SegmentDescriptor* descriptors, std::uint32_t* count) override;
    // Sets bytes; a byte already set to another value is a conflict and nothing is written.
    HRESULT STDMETHODCALLTYPE WriteBytes(const std::uint8_t* buffer, std::uint32_t address, std::uint32_t length,
                                         std::uint32_t flags) override;
    HRESULT STDMETHODCALLTYPE GetRange(std::uint32_t* base, std::uint32_t* size) override;
    HRESULT STDMETHODCALLTYPE ReadBytes(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length,
                                        std::uint32_t flags) override;

private:
    bool Inside(std::uint32_t address, std::uint32_t length) const;

    std::uint32_t m_base = 0;
    std::uint32_t m_size = 0;
    std::uint8_t m_fill = 0xFF;
    std::vector<std::uint8_t> m_bytes;
    std::vector<bool> m_set;
};

}  // namespace taphel
