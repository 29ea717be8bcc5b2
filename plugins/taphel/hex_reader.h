// An Intel HEX reader that fills an attached memory image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com_object.h"
#include "platform/file.h"

namespace taphel {

// One data record: where its bytes go, and where they stand in the decoded data.
struct HexRecord {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t offset;  // into HexData::bytes
    std::uint32_t line;    // 1-based
};

// A maximal run of bytes: where it goes, and where it stands in a buffer.
struct HexRun {
    std::uint32_t address;
    std::uint32_t offset;
    std::uint32_t length;
};

// A parsed file: the data records' bytes back to back in file order; the
// records themselves only when asked for. While every record starts at or
// after the end of the one before (the usual file), the runs are already
// the merged data and no record needs keeping.
struct HexData {
    bool keepRecords = true;
    bool hasRange = false;  // the image's range, to find data outside it
    std::uint32_t rangeBase = 0;
    std::uint64_t rangeEnd = 0;

    std::vector<HexRecord> records;
    std::vector<std::uint8_t> bytes;
    std::vector<HexRun> runs;  // in file order, adjacent records merged
    bool ascending = true;
    std::uint32_t outsideLine = 0;  // the first record with data outside the range
    std::uint64_t outsideAddress = 0;
};

// The first fault met, with its line (0 when no one line is at fault).
struct HexFault {
    HRESULT code = S_OK;
    std::uint32_t line = 0;
    std::string text;
    std::uint32_t kind = HEX_FAULT_NONE;  // the same as numbers (IHexFileFaultFacts)
    std::uint64_t values[4] = {};
};

// Parses Intel HEX text (record types 00 to 05) handed over in pieces of
// any size, each line decoded where it stands.
class HexParser {
public:
    // `expectedSize`: the text's length, if known, to size the data once.
    HexParser(HexData& data, std::uint64_t expectedSize);
    // False once the parse has ended, at the end record or at a fault.
    bool Feed(std::string_view piece);
    // After the last piece: S_OK, or the first fault.
    HexFault Finish();

private:
    void Line(std::string_view line);
    void Data(std::uint32_t address, std::uint32_t count, const std::uint8_t* payload, std::uint32_t line);
    void End(HexFault fault);

    HexData& m_data;
    std::string m_partial;  // a line that began in an earlier piece
    std::uint32_t m_base = 0;
    std::uint32_t m_line = 0;
    bool m_ended = false;
    HexFault m_fault;
};

// The whole text at once.
HexFault ParseIntelHex(std::string_view text, HexData& data);

// The records merged into maximal runs of bytes, in address order.
struct HexRuns {
    std::vector<HexRun> runs;
    std::vector<std::uint8_t> bytes;
};

// Merges the records; where two give one address different values, the
// lowest such address is the fault, naming both lines. May take the bytes of
// `data` over. Needs the records unless the data ascends.
HexFault MergeRecords(HexData& data, HexRuns& runs);

class HexFileReader final : public ComObject<HexFileReader, IHexFileReader, IHexFileDiagnostics, IHexFileFaultFacts> {
public:
    ~HexFileReader();
    HRESULT STDMETHODCALLTYPE AttachImage(IMemoryImage* image) override;
    // Reads and checks the whole file before the image is written; data outside
    // the image's range stops the load before anything is written, where the
    // image says its range.
    HRESULT STDMETHODCALLTYPE LoadFile(BSTR fileName) override;
    HRESULT STDMETHODCALLTYPE LastFault(HRESULT* code, std::uint32_t* line, char* text, std::uint32_t size) override;
    HRESULT STDMETHODCALLTYPE LastFaultFacts(HexFaultFacts* facts) override;

private:
    HRESULT Load(BSTR fileName);
    HexFault Parse(plat::InputFile& file, HexData& data);
    HRESULT Fault(HexFault fault);
    HRESULT WriteRuns(const HexData& data);

    IMemoryImage* m_image = nullptr;
    HexFault m_fault;
};

}  // namespace taphel
