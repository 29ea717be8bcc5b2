// Input files the way a technician's are made: packages and Intel HEX.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testfiles {

struct PackageSpec {
    std::uint32_t dataOffset = 112;
    std::uint32_t startAddress = 0x08000000;
    std::uint32_t param05 = 0x11111111;
    std::uint32_t param06 = 0x22222222;
    std::uint32_t param07 = 0x44444444;
};

// A package: the header area, then `image` at dataOffset (imageLength = image size).
std::vector<std::uint8_t> Package(const std::vector<std::uint8_t>& image, const PackageSpec& spec = {});
// A header area of `length` bytes (at least 64) with the given region, nothing else.
std::vector<std::uint8_t> RawPackage(std::size_t length, std::uint32_t dataOffset, std::uint32_t imageLength);

// Intel HEX for `bytes` at `address`: extended linear address records, data
// records of 16 bytes, the end record.
std::string Hex(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
// Several pieces in one file (the end record once, at the end).
std::string Hex(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& pieces);
// One record line with its checksum: ":" count address type data checksum.
std::string Record(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data);

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1);

void Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void Write(const std::filesystem::path& path, const std::string& text);

}  // namespace testfiles
