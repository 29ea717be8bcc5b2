/*
 * Decodes Intel HEX text line by line and writes the bytes to an attached memory image. A load
 * runs from Load to Parse, which feeds HexParser pieces of the file; the parser fills a HexData,
 * MergeRecords turns that into HexRuns, and only then are the runs written. Where the records do
 * not ascend, the file is parsed a second time with its records kept, since merging then needs
 * them. Faults travel as HexFault values and end in the reader's m_fault, which LastFault and
 * LastFaultFacts read back. AttachImage must come before LoadFile.
 */
#include "hex_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "memory_image.h"
#include "platform/file.h"
#include "transport_common.h"

namespace taphel {

namespace {

// -1 for anything but a hex digit.
constexpr auto kDigits = [] {
    struct Table {
        signed char value[256];
    } table{};
    // The -1 fill comes first, since the digit loops below overwrite their own entries.
    for (int c = 0; c < 256; ++c) table.value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) table.value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table.value[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table.value[c] = static_cast<signed char>(c - 'A' + 10);
    return table;
}();

// A fault in words and as numbers: the values are the format's arguments, in order.
template <typename... Args>
HexFault Fault(HRESULT code, std::uint32_t line, std::uint32_t kind, const char* format, Args... args)
{
    char text[160];
    // A message without arguments goes through "%s", so a percent sign in it would be printed as
    // it stands.
    if constexpr (sizeof...(Args) == 0) {
        std::snprintf(text, sizeof text, "%s", format);
    } else {
        std::snprintf(text, sizeof text, format, args...);
    }
    HexFault fault{code, line, text, kind, {}};
    // The comma fold runs left to right, so values[0] is the first format argument. HexFault has
    // room for four; the rest stay zero.
    std::size_t i = 0;
    ((fault.values[i++] = static_cast<std::uint64_t>(args)), ...);
    return fault;
}

// Serves failed reads and a failed rewind as well as a failed open: the code is the same, and
// values[0] tells which error it was.
HexFault CannotOpen(plat::FileError why)
{
    HexFault fault{HEX_E_CANNOT_OPEN, 0, plat::FileErrorText(why), HEX_FAULT_CANNOT_OPEN, {}};
    fault.values[0] = static_cast<std::uint64_t>(why);
    return fault;
}

// What a record of each type must carry, beside data records.
int ExpectedCount(std::uint8_t type)
{
    // Data records (0x00) would get -1 here too, but Line handles them before it asks.
    switch (type) {
    case 0x01: return 0;
    case 0x02:
    case 0x04: return 2;
    case 0x03:
    case 0x05: return 4;
    default: return -1;
    }
}

// Two records that give one address different values: the earliest line that
// set it, and the line of `later`.
HexFault Conflict(const HexData& data, std::uint32_t later, std::uint32_t address)
{
    const HexRecord& r = data.records[later];
    const std::uint8_t value = data.bytes[r.offset + (address - r.address)];
    std::uint32_t other = r.line;
    // Goes through the records in file order, so the first one that covers the address with
    // another value is the earliest line to disagree.
    for (const HexRecord& p : data.records) {
        if (address < p.address || address - p.address >= p.length) continue;
        if (data.bytes[p.offset + (address - p.address)] != value) {
            other = p.line;
            break;
        }
    }
    // The lines are named in file order whichever record the merge met second. The fault's own
    // line stays 0, since two lines share it.
    const auto [first, second] = std::minmax(other, r.line);
    return Fault(HEX_E_CONFLICT, 0, HEX_FAULT_CONFLICT,
                 "bytes at 0x%08X are given twice with different values (lines %u and %u)", address, first, second);
}

}  // namespace

HexParser::HexParser(HexData& data, std::uint64_t expectedSize) : m_data(data)
{
    // Results of an earlier parse are dropped, so the same HexData can be parsed twice without
    // doubling its bytes. keepRecords and the range are the caller's settings and stay.
    m_data.records.clear();
    m_data.bytes.clear();
    m_data.runs.clear();
    m_data.ascending = true;
    m_data.outsideLine = 0;
    // At most half the text is data, and a record takes at least 11 characters.
    m_data.bytes.reserve(static_cast<std::size_t>(expectedSize / 2));
    if (m_data.keepRecords) m_data.records.reserve(static_cast<std::size_t>(expectedSize / 11 + 1));
}

bool HexParser::Feed(std::string_view piece)
{
    while (!m_ended && !piece.empty()) {
        const std::size_t end = piece.find('\n');
        if (end == std::string_view::npos) {
            m_partial.append(piece);
            return true;
        }
        // A line that lies whole in this piece is decoded in place; only one split across pieces
        // is copied together first.
        if (m_partial.empty()) {
            Line(piece.substr(0, end));
        } else {
            m_partial.append(piece.substr(0, end));
            Line(m_partial);
            // Cleared only after Line returns, because the view it was given points into this
            // string.
            m_partial.clear();
        }
        piece.remove_prefix(end + 1);
    }
    return !m_ended;
}

HexFault HexParser::Finish()
{
    // The last line may lack its newline and still wait in m_partial. It is decoded before the
    // missing end record is judged, as it may be that record.
    if (!m_ended && !m_partial.empty()) Line(m_partial);
    if (!m_ended) End(Fault(HEX_E_NO_END, 0, HEX_FAULT_NO_END, "no end-of-file record (type 0x01)"));
    return m_fault;
}

void HexParser::End(HexFault fault)
{
    m_ended = true;
    m_fault = std::move(fault);
}

void HexParser::Line(std::string_view line)
{
    // Blank lines count too, so the number matches what an editor shows.
    const std::uint32_t lineNumber = ++m_line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line[0] != ':') return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_NO_COLON, "does not start with ':'"));
    // A colon plus whole digit pairs always makes an odd length: ":00000001FF" has 11 characters
    // for 5 bytes.
    if (line.size() % 2 != 1)
        return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_ODD_DIGITS, "holds an odd number of hex digits"));
    if (line.size() == 1)
        return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_NO_RECORD, "holds no record after ':'"));

    // Every digit pair is checked and summed before the count is judged. A
    // record holds at most 260 bytes; a longer line is only checked.
    const std::size_t byteCount = (line.size() - 1) / 2;
    // 260 is the largest count, 255, plus five bytes: count, two of offset, type and checksum.
    std::uint8_t record[260];
    record[0] = 0;
    std::uint8_t sum = 0;
    std::uint8_t last = 0;
    // Unsigned, so a character above 0x7F indexes the table's upper half and not a negative place.
    const auto* digits = reinterpret_cast<const unsigned char*>(line.data() + 1);
    for (std::size_t k = 0; k < byteCount; ++k) {
        const int high = kDigits.value[digits[2 * k]];
        const int low = kDigits.value[digits[2 * k + 1]];
        // Digits are 0 to 15, so the combined value is negative only if one of the two is -1.
        if ((high | low) < 0) {
            const char bad = static_cast<char>(high < 0 ? digits[2 * k] : digits[2 * k + 1]);
            return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_NOT_HEX_DIGIT, "'%c' is not a hex digit", bad));
        }
        last = static_cast<std::uint8_t>(high << 4 | low);
        sum = static_cast<std::uint8_t>(sum + last);
        if (k < sizeof record) record[k] = last;
    }
    const std::size_t count = record[0];
    // Checked before the checksum, so a cut-off line is reported as too short and not as a bad
    // sum.
    if (byteCount < count + 5) {
        return End(Fault(HEX_E_PAST_LINE, lineNumber, HEX_FAULT_COUNT_PAST_LINE,
                         "the count says %zu bytes of data, the line holds %zu", count,
                         byteCount < 5 ? std::size_t{0} : byteCount - 5));
    }
    if (byteCount > count + 5) {
        return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_COUNT_SHORT,
                         "holds %zu bytes of data, its count says %zu", byteCount - 5, count));
    }
    if (sum != 0) {
        // The sum of a whole record, checksum included, must be 0 modulo 256. Taking the excess
        // off the checksum gives the right one: bytes 01 00 00 00 01 FF sum to 0x01, so 0xFF
        // should have been 0xFE.
        const auto needed = static_cast<std::uint8_t>(last - sum);
        return End(Fault(HEX_E_CHECKSUM, lineNumber, HEX_FAULT_CHECKSUM,
                         "the checksum is 0x%02X, the record needs 0x%02X", last, needed));
    }

    const std::uint32_t offset = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
    const std::uint8_t type = record[3];
    const std::uint8_t* payload = record + 4;
    if (type == 0x00) {
        const std::uint64_t address = std::uint64_t{m_base} + offset;
        // Data may end exactly at the top: 8 bytes at 0xFFFFFFF8 pass, 9 do not. The sum needs 64
        // bits to show this.
        if (address + count > 0x100000000ull) {
            return End(Fault(HEX_E_OUTSIDE, lineNumber, HEX_FAULT_PAST_ADDRESS_SPACE,
                             "data at 0x%08llX runs past the 32-bit address space",
                             static_cast<unsigned long long>(address)));
        }
        Data(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(count), payload, lineNumber);
        return;
    }
    const int expected = ExpectedCount(type);
    if (expected < 0)
        return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_UNKNOWN_TYPE,
                         "a record of type 0x%02X is not Intel HEX", type));
    if (count != static_cast<std::size_t>(expected)) {
        return End(Fault(HEX_E_MALFORMED, lineNumber, HEX_FAULT_TYPE_COUNT,
                         "a record of type 0x%02X carries %d bytes, not %zu", type, expected, count));
    }
    const std::uint32_t value = static_cast<std::uint32_t>(payload[0] << 8 | payload[1]);
    // Start addresses (03, 05) say where execution begins; an image has no use for them.
    if (type == 0x01) return End({});  // whatever follows the end record is not read
    // Each base record replaces the base before it, whichever type set that. A type 0x04 payload
    // of 08 00 gives 0x08000000, and a type 0x02 payload of 12 34 gives 0x12340.
    if (type == 0x02) m_base = value << 4;
    if (type == 0x04) m_base = value << 16;
}

void HexParser::Data(std::uint32_t address, std::uint32_t count, const std::uint8_t* payload, std::uint32_t line)
{
    // Taken before the append, so it is where this record's first byte will stand.
    const auto offset = static_cast<std::uint32_t>(m_data.bytes.size());
    if (m_data.keepRecords) m_data.records.push_back({address, count, offset, line});
    m_data.bytes.insert(m_data.bytes.end(), payload, payload + count);
    // An empty record touches no address: it neither starts a run nor counts as outside the range.
    if (count == 0) return;
    const std::uint64_t end = std::uint64_t{address} + count;
    if (m_data.hasRange && m_data.outsideLine == 0 && (address < m_data.rangeBase || end > m_data.rangeEnd)) {
        m_data.outsideLine = line;
        // Names the first byte outside, not the record's start. With a range ending at 0x2000, 16
        // bytes at 0x1FF8 are reported at 0x2000.
        m_data.outsideAddress =
            address < m_data.rangeBase ? address : std::max<std::uint64_t>(address, m_data.rangeEnd);
    }
    HexRun* run = m_data.runs.empty() ? nullptr : &m_data.runs.back();
    const std::uint64_t runEnd = run ? std::uint64_t{run->address} + run->length : 0;
    // Comparing with the last run is enough: as long as the data ascends, that run ends highest.
    if (run && address < runEnd) m_data.ascending = false;
    if (run && address == runEnd) {
        // The bytes adjoin in the buffer as well, since they were just appended behind this run's,
        // so the run's offset still holds.
        run->length += count;
    } else {
        m_data.runs.push_back({address, offset, count});
    }
}

HexFault ParseIntelHex(std::string_view text, HexData& data)
{
    HexParser parser(data, text.size());
    // The result can be ignored: Finish reports whatever ended the parse.
    parser.Feed(text);
    return parser.Finish();
}

HexFault MergeRecords(HexData& data, HexRuns& runs)
{
    runs.runs.clear();
    runs.bytes.clear();
    // The usual file: each record at or after the end of the one before. Its
    // runs are the merged data, in address order, already.
    if (data.ascending) {
        // Runs and bytes move together, as the runs' offsets point into these bytes.
        runs.runs = std::move(data.runs);
        runs.bytes = std::move(data.bytes);
        return {};
    }
    runs.bytes.reserve(data.bytes.size());
    // In address order each record meets only the bytes already merged where
    // it overlaps them: those agree with every earlier record there.
    std::vector<std::uint32_t> order(data.records.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return data.records[a].address < data.records[b].address;
    });
    for (const std::uint32_t index : order) {
        const HexRecord& r = data.records[index];
        // An empty record beyond the last run would otherwise start a run of no bytes.
        if (r.length == 0) continue;
        const std::uint8_t* mine = data.bytes.data() + r.offset;
        HexRun* run = runs.runs.empty() ? nullptr : &runs.runs.back();
        const std::uint64_t runEnd = run ? std::uint64_t{run->address} + run->length : 0;
        if (run == nullptr || r.address > runEnd) {
            runs.runs.push_back({r.address, static_cast<std::uint32_t>(runs.bytes.size()), r.length});
            runs.bytes.insert(runs.bytes.end(), mine, mine + r.length);
            continue;
        }
        const std::uint64_t recordEnd = std::uint64_t{r.address} + r.length;
        // A record that starts exactly at runEnd has an empty overlap, so it is compared with
        // nothing and simply extends the run.
        const std::uint64_t overlapEnd = std::min(runEnd, recordEnd);
        const std::uint8_t* merged = runs.bytes.data() + run->offset + (r.address - run->address);
        for (std::uint64_t a = r.address; a < overlapEnd; ++a) {
            if (mine[a - r.address] != merged[a - r.address])
                return Conflict(data, index, static_cast<std::uint32_t>(a));
        }
        // Only the part past the run is new. With a run 0x100..0x10F and 8 bytes at 0x10C, four
        // are compared, four are appended and the length becomes 0x14. Appending works because the
        // last run's bytes end the buffer.
        if (recordEnd > runEnd) {
            const std::uint64_t skip = runEnd - r.address;
            runs.bytes.insert(runs.bytes.end(), mine + skip, mine + r.length);
            run->length = static_cast<std::uint32_t>(recordEnd - run->address);
        }
    }
    return {};
}

HexFileReader::~HexFileReader()
{
    if (m_image) m_image->Release();
}

HRESULT HexFileReader::AttachImage(IMemoryImage* image)
{
    if (image == nullptr) return E_POINTER;
    // Taken before the old reference is released, so attaching the same image again cannot destroy
    // it.
    image->AddRef();
    if (m_image) m_image->Release();
    m_image = image;
    return S_OK;
}

HRESULT HexFileReader::LoadFile(BSTR fileName)
{
    // Nothing may cross the object's boundary but a code.
    try {
        return Load(fileName);
    } catch (const std::bad_alloc&) {
        return Fault(taphel::Fault(E_OUTOFMEMORY, 0, HEX_FAULT_NO_MEMORY, "not enough memory to read the file"));
    } catch (...) {
        return Fault(taphel::Fault(E_FAIL, 0, HEX_FAULT_READ_FAILED, "the file could not be read"));
    }
}

// Keeps the fault for LastFault and returns its code, so a caller can record and return in one
// statement.
HRESULT HexFileReader::Fault(HexFault fault)
{
    m_fault = std::move(fault);
    return m_fault.code;
}

HRESULT HexFileReader::Load(BSTR fileName)
{
    // A fault from an earlier load must not outlive it; after a successful load LastFault reports
    // S_OK.
    m_fault = {};
    if (m_image == nullptr)
        return Fault(taphel::Fault(HEX_E_NO_IMAGE, 0, HEX_FAULT_NO_IMAGE, "no memory image is attached"));
    if (fileName == nullptr) return Fault(taphel::Fault(E_POINTER, 0, HEX_FAULT_NO_FILE_NAME, "no file name"));
    plat::FileError why = plat::FileError::None;
    const auto file = plat::InputFile::Open(plat::NarrowPath(fileName), &why);
    if (!file) return Fault(CannotOpen(why));

    HexData data;
    IImageRange* range = nullptr;
    // The image need not answer this. Without a range no record is marked as outside, and
    // WriteBytes alone decides.
    if (m_image->QueryInterface(IID_IImageRange, reinterpret_cast<void**>(&range)) == S_OK && range) {
        std::uint32_t size = 0;
        range->GetRange(&data.rangeBase, &size);
        range->Release();
        data.hasRange = true;
        data.rangeEnd = std::uint64_t{data.rangeBase} + size;
    }
    // Records are kept only where they overlap, which a second pass then needs.
    data.keepRecords = false;
    HexFault fault = Parse(*file, data);
    // Also true where records are merely out of order, without overlap.
    if (fault.code == S_OK && !data.ascending) {
        data.keepRecords = true;
        fault = file->Rewind() == plat::FileError::None ? Parse(*file, data) : CannotOpen(plat::FileError::ReadFailed);
    }
    if (fault.code != S_OK) return Fault(std::move(fault));

    HexRuns runs;
    fault = MergeRecords(data, runs);
    if (fault.code != S_OK) return Fault(std::move(fault));
    // Outside the range: the first such record in the file is named, and
    // nothing is written.
    if (data.outsideLine != 0) {
        // An empty range has no last address to print: rangeEnd - 1 would lie below the base, or
        // wrap at base 0.
        return Fault(data.rangeEnd == data.rangeBase
                         ? taphel::Fault(HEX_E_OUTSIDE, data.outsideLine, HEX_FAULT_NO_RANGE, "the image has no range")
                         : taphel::Fault(HEX_E_OUTSIDE, data.outsideLine, HEX_FAULT_OUTSIDE,
                                         "address 0x%08llX is outside 0x%08X..0x%08llX",
                                         static_cast<unsigned long long>(data.outsideAddress), data.rangeBase,
                                         static_cast<unsigned long long>(data.rangeEnd - 1)));
    }

    for (const HexRun& run : runs.runs) {
        const HRESULT written = m_image->WriteBytes(runs.bytes.data() + run.offset, run.address, run.length, 0);
        // Negative HRESULTs are failures. The first one ends the load; runs already written stay
        // in the image.
        if (written < 0) {
            return Fault(taphel::Fault(written, 0, HEX_FAULT_IMAGE_REFUSED,
                                       "the image refused the bytes at 0x%08X..0x%08X", run.address,
                                       run.address + run.length - 1));
        }
    }
    return S_OK;
}

HexFault HexFileReader::Parse(plat::InputFile& file, HexData& data)
{
    // In pieces through one buffer: the text is never held whole.
    HexParser parser(data, file.Size());
    // The extra byte keeps the buffer from being empty for an empty file.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size() + 1, 64 << 10));
    const std::unique_ptr<char[]> buffer(new char[piece]);
    for (;;) {
        std::size_t got = 0;
        const plat::FileError why = file.Read(buffer.get(), piece, &got);
        if (why != plat::FileError::None) return CannotOpen(why);
        // Reading stops at the end of the file or as soon as the parser has ended, so text behind
        // the end record is not decoded.
        if (got == 0 || !parser.Feed({buffer.get(), got})) break;
    }
    return parser.Finish();
}

HRESULT HexFileReader::LastFault(HRESULT* code, std::uint32_t* line, char* text, std::uint32_t size)
{
    // Each output is optional. The fault's code goes out through this pointer; the return value
    // speaks only for the query itself.
    if (code) *code = m_fault.code;
    if (line) *line = m_fault.line;
    if (text) return CopyText(m_fault.text, text, size);
    return S_OK;
}

HRESULT HexFileReader::LastFaultFacts(HexFaultFacts* facts)
{
    if (facts == nullptr) return E_POINTER;
    *facts = {m_fault.kind, m_fault.line, {}};
    // What each value means depends on kind; those a fault does not use are zero.
    for (std::size_t i = 0; i < 4; ++i) facts->values[i] = m_fault.values[i];
    return S_OK;
}

}  // namespace taphel
