// An Intel HEX reader that fills an attached memory image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com_object.h"

namespace taphel {

// One data record: where its bytes go, and where they stand in the decoded data.
struct HexRecord {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t offset;  // into HexData::bytes
    std::uint32_t line;    // 1-based
};

// A parsed file: the data records in file order, their bytes back to back.
struct HexData {
    std::vector<HexRecord> records;
    std::vector<std::uint8_t> bytes;
};

// The first fault met, with its line (0 when no one line is at fault).
struct HexFault {
    HRESULT code = S_OK;
    std::uint32_t line = 0;
    std::string text;
};

// Parses Intel HEX text (record types 00 to 05), each line decoded where it
// stands. S_OK, or the first fault.
HexFault ParseIntelHex(std::string_view text, HexData& data);

// The records merged into maximal runs of bytes, in address order.
struct HexRuns {
    struct Run {
        std::uint32_t address;
        std::uint32_t offset;  // into bytes
        std::uint32_t length;
    };
    std::vector<Run> runs;
    std::vector<std::uint8_t> bytes;
};

// Merges the records; where two give one address different values, the
// lowest such address is the fault, naming both lines.
HexFault MergeRecords(const HexData& data, HexRuns& runs);

class HexFileReader final : public ComObject<HexFileReader, IHexFileReader, IHexFileDiagnostics> {
public:
    ~HexFileReader();
    HRESULT STDMETHODCALLTYPE AttachImage(IMemoryImage* image) override;
    // Reads and checks the whole file before the image is written; data outside
    // the image's range stops the load before anything is written, where the
    // image says its range.
    HRESULT STDMETHODCALLTYPE LoadFile(BSTR fileName) override;
    HRESULT STDMETHODCALLTYPE LastFault(HRESULT* code, std::uint32_t* line, char* text, std::uint32_t size) override;

private:
    HRESULT Load(BSTR fileName);
    HRESULT Fault(HexFault fault);
    HRESULT WriteRuns(const HexData& data);

    IMemoryImage* m_image = nullptr;
    HexFault m_fault;
};

}  // namespace taphel
