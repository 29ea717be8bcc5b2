/*
 * Builds input files in memory and writes them to disk. Package lays a header and an image into
 * one buffer, while Hex cuts its pieces into lines that Record encodes and sums. Write can store
 * either result, and Pattern supplies repeatable image bytes.
 */
#include "test_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <stdexcept>

namespace testfiles {

namespace {
// Stores the low byte first: 0x08000000 becomes 00 00 00 08. The four bytes must already exist, as
// nothing here grows the vector.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
}  // namespace

std::vector<std::uint8_t> RawPackage(std::size_t length, std::uint32_t dataOffset, std::uint32_t imageLength)
{
    // At least 64 bytes exist while the fields are written; the cut to length comes after, so a
    // length of 40 keeps the field at 0x1C and loses the one at 0x2C.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(length, 64), 0xA5);
    Put32(bytes, 0x1C, dataOffset);
    Put32(bytes, 0x2C, imageLength);
    bytes.resize(length);
    return bytes;
}

std::vector<std::uint8_t> Package(const std::vector<std::uint8_t>& image, const PackageSpec& spec)
{
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(112, spec.dataOffset + image.size()), 0);
    Put32(bytes, 0x1C, spec.dataOffset);
    Put32(bytes, 0x28, spec.startAddress);
    Put32(bytes, 0x2C, static_cast<std::uint32_t>(image.size()));
    Put32(bytes, 0x30, spec.param05);
    Put32(bytes, 0x34, spec.param06);
    Put32(bytes, 0x38, spec.param07);
    std::copy(image.begin(), image.end(), bytes.begin() + spec.dataOffset);
    if (bytes.size() == 112) bytes.push_back(0);  // a package is longer than its header area
    return bytes;
}

std::string Record(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                                        static_cast<std::uint8_t>(offset), type};
    record.insert(record.end(), data.begin(), data.end());
    const int sum = std::accumulate(record.begin(), record.end(), 0);
    // The checksum makes the record's bytes add up to 0 modulo 256: 02 00 00 04 08 01 sums to
    // 0x0F, so it is F1.
    record.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    char digits[3];
    for (const auto byte : record) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        line += digits;
    }
    return line + "\n";
}

std::string Hex(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& pieces)
{
    std::string text;
    for (const auto& [address, bytes] : pieces) {
        // No 16-bit upper half can equal this value, so each non-empty piece starts with its own
        // address record.
        std::uint32_t upper = 0xFFFFFFFF;
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::uint32_t at = address + static_cast<std::uint32_t>(i);
            if (at >> 16 != upper) {
                upper = at >> 16;
                text += Record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
            }
            // A record stays inside its 64 KiB segment.
            const std::size_t room = 0x10000 - (at & 0xFFFF);
            // At 0x0800FFF8 the room is 8, so at most 8 bytes go out, and any that follow start at
            // 0x08010000 under a new address record.
            const std::size_t n = std::min({std::size_t{16}, bytes.size() - i, room});
            text += Record(0x00, static_cast<std::uint16_t>(at), {bytes.begin() + i, bytes.begin() + i + n});
            i += n;
        }
    }
    return text + Record(0x01, 0, {});
}

std::string Hex(std::uint32_t address, const std::vector<std::uint8_t>& bytes) { return Hex({{address, bytes}}); }

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> data(n);
    // Without the i >> 8 term the bytes would repeat every 256; with seed 1, byte 0 is 1 and byte
    // 256 is 2.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return data;
}

void Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void Write(const std::filesystem::path& path, const std::string& text)
{
    // Going through the binary overload keeps "\n" a single byte on Windows too.
    Write(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace testfiles
