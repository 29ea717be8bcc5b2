// An Intel HEX reader that fills an attached memory image.
#pragma once

#include <string>
#include <vector>

#include "com_object.h"

namespace taphel {

class HexFileReader final : public ComObject<HexFileReader, IHexFileReader> {
public:
    ~HexFileReader();
    HRESULT STDMETHODCALLTYPE AttachImage(IMemoryImage* image) override;
    // Reads and checks the whole file before the image is written; data outside
    // the image's range is found while writing, and stops the load there.
    HRESULT STDMETHODCALLTYPE LoadFile(BSTR fileName) override;

private:
    IMemoryImage* m_image = nullptr;
};

// One contiguous piece of data from a hex file.
struct HexChunk {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

// Parses Intel HEX text (record types 00 to 05). On success, `chunks` holds
// the data records in file order, each with its full 32-bit address.
HRESULT ParseIntelHex(const std::string& text, std::vector<HexChunk>& chunks);

}  // namespace taphel
