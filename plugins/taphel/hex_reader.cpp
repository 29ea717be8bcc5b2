#include "hex_reader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "file.h"

namespace taphel {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of one record line (after the colon); false if any digit is not hex.
bool DecodeLine(const std::string& line, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
        const int high = HexDigit(line[i]);
        const int low = HexDigit(line[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

}  // namespace

HRESULT ParseIntelHex(const std::string& text, std::vector<HexChunk>& chunks)
{
    chunks.clear();
    std::uint32_t base = 0;
    std::vector<std::uint8_t> record;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(position, end - position);
        position = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ':' || line.size() % 2 != 1 || !DecodeLine(line, record) || record.empty()) {
            return HEX_E_MALFORMED;
        }
        // The count byte announces more data than the line holds.
        const std::size_t count = record[0];
        if (record.size() < count + 5) return HEX_E_PAST_LINE;
        if (record.size() > count + 5) return HEX_E_MALFORMED;
        std::uint8_t sum = 0;
        for (const std::uint8_t byte : record) sum = static_cast<std::uint8_t>(sum + byte);
        if (sum != 0) return HEX_E_CHECKSUM;

        const std::uint32_t offset = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record.data() + 4;
        switch (type) {
        case 0x00: {
            const std::uint64_t address = std::uint64_t{base} + offset;
            if (address + count > 0x100000000ull) return HEX_E_OUTSIDE;
            chunks.push_back({static_cast<std::uint32_t>(address), {data, data + count}});
            break;
        }
        case 0x01:
            if (count != 0) return HEX_E_MALFORMED;
            return S_OK;  // whatever follows the end record is not read
        case 0x02:
            if (count != 2) return HEX_E_MALFORMED;
            base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (count != 2) return HEX_E_MALFORMED;
            base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << 16;
            break;
        case 0x03:
        case 0x05:
            // Start addresses say where execution begins; an image has no use for them.
            if (count != 4) return HEX_E_MALFORMED;
            break;
        default:
            return HEX_E_MALFORMED;
        }
    }
    return HEX_E_NO_END;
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
    if (m_image == nullptr) return HEX_E_NO_IMAGE;
    if (fileName == nullptr) return E_POINTER;
    std::ifstream file(std::filesystem::path(plat::NarrowPath(fileName)), std::ios::binary);
    if (!file) return HEX_E_CANNOT_OPEN;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return HEX_E_CANNOT_OPEN;

    std::vector<HexChunk> chunks;
    const HRESULT parsed = ParseIntelHex(text, chunks);
    if (parsed != S_OK) return parsed;

    // Two records that give one address different values: the file contradicts itself.
    std::map<std::uint32_t, std::uint8_t> seen;
    for (const HexChunk& chunk : chunks) {
        for (std::size_t k = 0; k < chunk.bytes.size(); ++k) {
            const auto [it, fresh] = seen.emplace(chunk.address + static_cast<std::uint32_t>(k), chunk.bytes[k]);
            if (!fresh && it->second != chunk.bytes[k]) return HEX_E_CONFLICT;
        }
    }
    for (const HexChunk& chunk : chunks) {
        const HRESULT written = m_image->WriteBytes(chunk.bytes.data(), chunk.address,
                                                    static_cast<std::uint32_t>(chunk.bytes.size()), 0);
        if (written < 0) return written;
    }
    return S_OK;
}

}  // namespace taphel
