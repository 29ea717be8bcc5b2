#include "hex_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    for (int c = 0; c < 256; ++c) table.value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) table.value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table.value[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table.value[c] = static_cast<signed char>(c - 'A' + 10);
    return table;
}();

template <typename... Args>
HexFault Fault(HRESULT code, std::uint32_t line, const char* format, Args... args)
{
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return {code, line, text};
}

// What a record of each type must carry, beside data records.
int ExpectedCount(std::uint8_t type)
{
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
    for (const HexRecord& p : data.records) {
        if (address < p.address || address - p.address >= p.length) continue;
        if (data.bytes[p.offset + (address - p.address)] != value) {
            other = p.line;
            break;
        }
    }
    const auto [first, second] = std::minmax(other, r.line);
    return Fault(HEX_E_CONFLICT, 0, "bytes at 0x%08X are given twice with different values (lines %u and %u)", address,
                 first, second);
}

}  // namespace

HexFault ParseIntelHex(std::string_view text, HexData& data)
{
    data.records.clear();
    data.bytes.clear();
    std::uint32_t base = 0;
    std::uint32_t lineNumber = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] != ':') return Fault(HEX_E_MALFORMED, lineNumber, "does not start with ':'");
        if (line.size() % 2 != 1) return Fault(HEX_E_MALFORMED, lineNumber, "holds an odd number of hex digits");
        if (line.size() == 1) return Fault(HEX_E_MALFORMED, lineNumber, "holds no record after ':'");

        // Every digit pair is checked and summed before the count is judged;
        // the data bytes go straight to where they are kept.
        const std::size_t byteCount = (line.size() - 1) / 2;
        const std::size_t dataStart = data.bytes.size();
        std::uint8_t head[4] = {};
        std::uint8_t sum = 0;
        std::uint8_t last = 0;
        for (std::size_t k = 0; k < byteCount; ++k) {
            const int high = kDigits.value[static_cast<unsigned char>(line[1 + 2 * k])];
            const int low = kDigits.value[static_cast<unsigned char>(line[2 + 2 * k])];
            if (high < 0 || low < 0) {
                data.bytes.resize(dataStart);
                const char bad = high < 0 ? line[1 + 2 * k] : line[2 + 2 * k];
                return Fault(HEX_E_MALFORMED, lineNumber, "'%c' is not a hex digit", bad);
            }
            last = static_cast<std::uint8_t>(high << 4 | low);
            sum = static_cast<std::uint8_t>(sum + last);
            if (k < 4) {
                head[k] = last;
            } else if (k + 1 < byteCount) {
                data.bytes.push_back(last);
            }
        }
        const std::size_t count = head[0];
        if (byteCount < count + 5) {
            return Fault(HEX_E_PAST_LINE, lineNumber, "the count says %zu bytes of data, the line holds %zu", count,
                         byteCount < 5 ? std::size_t{0} : byteCount - 5);
        }
        if (byteCount > count + 5) {
            return Fault(HEX_E_MALFORMED, lineNumber, "holds %zu bytes of data, its count says %zu", byteCount - 5,
                         count);
        }
        if (sum != 0) {
            const auto needed = static_cast<std::uint8_t>(last - sum);
            return Fault(HEX_E_CHECKSUM, lineNumber, "the checksum is 0x%02X, the record needs 0x%02X", last, needed);
        }

        const std::uint32_t offset = static_cast<std::uint32_t>(head[1] << 8 | head[2]);
        const std::uint8_t type = head[3];
        const std::uint8_t* payload = data.bytes.data() + dataStart;
        if (type == 0x00) {
            const std::uint64_t address = std::uint64_t{base} + offset;
            if (address + count > 0x100000000ull) {
                return Fault(HEX_E_OUTSIDE, lineNumber, "data at 0x%08llX runs past the 32-bit address space",
                             static_cast<unsigned long long>(address));
            }
            data.records.push_back({static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(count),
                                    static_cast<std::uint32_t>(dataStart), lineNumber});
            continue;
        }
        const int expected = ExpectedCount(type);
        if (expected < 0) return Fault(HEX_E_MALFORMED, lineNumber, "a record of type 0x%02X is not Intel HEX", type);
        if (count != static_cast<std::size_t>(expected)) {
            return Fault(HEX_E_MALFORMED, lineNumber, "a record of type 0x%02X carries %d bytes, not %zu", type,
                         expected, count);
        }
        const std::uint32_t value = count == 2 ? static_cast<std::uint32_t>(payload[0] << 8 | payload[1]) : 0;
        data.bytes.resize(dataStart);  // only data records keep their bytes
        // Start addresses (03, 05) say where execution begins; an image has no use for them.
        if (type == 0x01) return {};  // whatever follows the end record is not read
        if (type == 0x02) base = value << 4;
        if (type == 0x04) base = value << 16;
    }
    return Fault(HEX_E_NO_END, 0, "no end-of-file record (type 0x01)");
}

HexFault MergeRecords(const HexData& data, HexRuns& runs)
{
    runs.runs.clear();
    runs.bytes.clear();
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
        if (r.length == 0) continue;
        const std::uint8_t* mine = data.bytes.data() + r.offset;
        HexRuns::Run* run = runs.runs.empty() ? nullptr : &runs.runs.back();
        const std::uint64_t runEnd = run ? std::uint64_t{run->address} + run->length : 0;
        if (run == nullptr || r.address > runEnd) {
            runs.runs.push_back({r.address, static_cast<std::uint32_t>(runs.bytes.size()), r.length});
            runs.bytes.insert(runs.bytes.end(), mine, mine + r.length);
            continue;
        }
        const std::uint64_t recordEnd = std::uint64_t{r.address} + r.length;
        const std::uint64_t overlapEnd = std::min(runEnd, recordEnd);
        const std::uint8_t* merged = runs.bytes.data() + run->offset + (r.address - run->address);
        for (std::uint64_t a = r.address; a < overlapEnd; ++a) {
            if (mine[a - r.address] != merged[a - r.address])
                return Conflict(data, index, static_cast<std::uint32_t>(a));
        }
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
        return Fault({E_OUTOFMEMORY, 0, "not enough memory to read the file"});
    } catch (...) {
        return Fault({E_FAIL, 0, "the file could not be read"});
    }
}

HRESULT HexFileReader::Fault(HexFault fault)
{
    m_fault = std::move(fault);
    return m_fault.code;
}

HRESULT HexFileReader::Load(BSTR fileName)
{
    m_fault = {};
    if (m_image == nullptr) return Fault({HEX_E_NO_IMAGE, 0, "no memory image is attached"});
    if (fileName == nullptr) return Fault({E_POINTER, 0, "no file name"});
    std::vector<std::uint8_t> file;
    const plat::FileError read = plat::ReadRegularFile(plat::NarrowPath(fileName), file);
    if (read != plat::FileError::None) return Fault({HEX_E_CANNOT_OPEN, 0, plat::FileErrorText(read)});

    HexData data;
    HexFault fault = ParseIntelHex({reinterpret_cast<const char*>(file.data()), file.size()}, data);
    if (fault.code != S_OK) return Fault(std::move(fault));
    std::vector<std::uint8_t>().swap(file);

    HexRuns runs;
    fault = MergeRecords(data, runs);
    if (fault.code != S_OK) return Fault(std::move(fault));
    // Outside the range: the first such record in the file is named, and
    // nothing is written.
    IImageRange* range = nullptr;
    if (m_image->QueryInterface(IID_IImageRange, reinterpret_cast<void**>(&range)) == S_OK && range) {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        range->GetRange(&base, &size);
        range->Release();
        const std::uint64_t limit = std::uint64_t{base} + size;
        for (const HexRecord& r : data.records) {
            if (r.length == 0 || (r.address >= base && std::uint64_t{r.address} + r.length <= limit)) continue;
            const std::uint64_t first = r.address < base ? r.address : std::max<std::uint64_t>(r.address, limit);
            return Fault(size == 0
                             ? HexFault{HEX_E_OUTSIDE, r.line, "the image has no range"}
                             : taphel::Fault(HEX_E_OUTSIDE, r.line, "address 0x%08llX is outside 0x%08X..0x%08llX",
                                             static_cast<unsigned long long>(first), base,
                                             static_cast<unsigned long long>(limit - 1)));
        }
    }

    for (const HexRuns::Run& run : runs.runs) {
        const HRESULT written = m_image->WriteBytes(runs.bytes.data() + run.offset, run.address, run.length, 0);
        if (written < 0) {
            return Fault(taphel::Fault(written, 0, "the image refused the bytes at 0x%08X..0x%08X", run.address,
                                       run.address + run.length - 1));
        }
    }
    return S_OK;
}

HRESULT HexFileReader::LastFault(HRESULT* code, std::uint32_t* line, char* text, std::uint32_t size)
{
    if (code) *code = m_fault.code;
    if (line) *line = m_fault.line;
    if (text) return CopyText(m_fault.text, text, size);
    return S_OK;
}

}  // namespace taphel
