// korvel-samples: sample inputs for the demo, made from our own synthetic
// bytes, and a check of what the emulated device holds afterwards.
//   korvel-samples write DIR          writes DIR/STM32.fw and DIR/JTAG.hex
//   korvel-samples verify MEMORY      checks a device memory (memory.bin) against them
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Offset 0 of a memory file corresponds to this address, so Verify finds a region by subtracting
// it: the module at 0x08010000 starts at file offset 0x10000.
constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kFirmwareAddress = 0x08000000;
constexpr std::uint32_t kFirmwareLength = 0x3000;  // 12 KiB, 48 blocks
constexpr std::uint32_t kModuleAddress = 0x08010000;
constexpr std::uint32_t kModuleLength = 0x0800;  // 2 KiB, 8 blocks

// WriteSamples and Verify both regenerate the image here instead of sharing a file, so a change to
// the seed or the formula makes memories loaded from earlier samples fail verification.
std::vector<std::uint8_t> Firmware()
{
    std::vector<std::uint8_t> image(kFirmwareLength);
    std::uint32_t x = 0x4B4F5256;  // a fixed seed: the same sample every time
    for (auto& b : image) {
        // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence identical on every
        // platform.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

// Bytes run 07, 14, 21, 2E and so on, keeping the low eight bits, so the pattern repeats every 256
// bytes.
std::vector<std::uint8_t> Module()
{
    std::vector<std::uint8_t> module(kModuleLength);
    for (std::size_t i = 0; i < module.size(); ++i) module[i] = static_cast<std::uint8_t>(i * 13 + 7);
    return module;
}

// Stores v little-endian, so 112 becomes 70 00 00 00. The vector is not grown: at + 4 must not
// exceed its size.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds one Intel HEX line: length, big-endian offset, type, data, checksum. The length is a
// single byte, so n must stay at or below 255.
std::string Record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t n)
{
    std::vector<std::uint8_t> r = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(offset >> 8),
                                   static_cast<std::uint8_t>(offset), type};
    r.insert(r.end(), data, data + n);
    std::uint8_t sum = 0;
    for (auto b : r) sum = static_cast<std::uint8_t>(sum + b);
    // The two's complement makes all bytes of the record add up to 0 modulo 256. For the address
    // record 02 00 00 04 08 01 the sum is 0F, so F1 is appended.
    r.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    char hex[3];
    for (auto b : r) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line + "\r\n";
}

bool Write(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the package bytes and the CRLF line ends from being translated.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) std::fprintf(stderr, "korvel-samples: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

int WriteSamples(const std::string& dir)
{
    const auto image = Firmware();
    std::vector<std::uint8_t> package(112, 0);
    // The header's own length, which is also the offset where the image begins.
    Put32(package, 0x1C, 112);
    Put32(package, 0x28, kFirmwareAddress);
    Put32(package, 0x2C, kFirmwareLength);
    Put32(package, 0x30, 0x00010001);
    Put32(package, 0x34, 0x00020002);
    Put32(package, 0x38, 0x00040004);
    package.insert(package.end(), image.begin(), image.end());

    const auto module = Module();
    // Upper 16 bits of the module address, high byte first (08 01); the data records carry only
    // the low 16 bits.
    const std::uint8_t upper[] = {static_cast<std::uint8_t>(kModuleAddress >> 24),
                                  static_cast<std::uint8_t>(kModuleAddress >> 16)};
    std::string hex = Record(0x04, 0, upper, 2);
    // Each pass reads a full 16 bytes, so kModuleLength must remain a multiple of 16; 0x0800 gives
    // 128 records.
    for (std::size_t i = 0; i < module.size(); i += 16) {
        hex += Record(0x00, static_cast<std::uint16_t>(i), module.data() + i, 16);
    }
    hex += Record(0x01, 0, nullptr, 0);

    if (!Write(dir + "/STM32.fw", std::string(package.begin(), package.end())) || !Write(dir + "/JTAG.hex", hex)) {
        return 1;
    }
    std::printf("wrote %s/STM32.fw (%u-byte image for 0x%08X) and %s/JTAG.hex (%u-byte module at 0x%08X)\n",
                dir.c_str(), kFirmwareLength, kFirmwareAddress, dir.c_str(), kModuleLength, kModuleAddress);
    return 0;
}

int Verify(const std::string& memoryFile)
{
    std::ifstream in(memoryFile, std::ios::binary);
    const std::vector<std::uint8_t> memory((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file yields an empty vector and is rejected here too. The exact size also
    // keeps both comparisons below in range, the module ending at offset 0x10800.
    if (memory.size() != 0x20000) {
        std::fprintf(stderr, "korvel-samples: %s is not a 128 KiB device memory\n", memoryFile.c_str());
        return 1;
    }
    const auto image = Firmware();
    const bool firmware = std::equal(image.begin(), image.end(), memory.begin() + (kFirmwareAddress - kFlashBase));
    auto module = Module();
    // These three words replace the first 12 generated bytes, so the comparison expects the stamp
    // there and the JTAG.hex contents only from byte 12 on.
    Put32(module, 0, 0x13949868);  // the header the update stamps over the module
    Put32(module, 4, kModuleLength);
    Put32(module, 8, 0xFFFF0001);
    const bool debugModule = std::equal(module.begin(), module.end(), memory.begin() + (kModuleAddress - kFlashBase));
    std::printf("device memory %s:\n  firmware image at 0x%08X: %s\n  debug module at 0x%08X (header stamped): %s\n",
                memoryFile.c_str(), kFirmwareAddress, firmware ? "matches STM32.fw" : "DIFFERS", kModuleAddress,
                debugModule ? "matches JTAG.hex" : "DIFFERS");
    // Both regions are compared and reported before the exit code is chosen, so one mismatch
    // doesn't hide the other.
    return firmware && debugModule ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 3) return WriteSamples(argv[2]);
    if (command == "verify" && argc == 3) return Verify(argv[2]);
    // Reached by a wrong argument count as well as an unknown command; only --help counts as
    // success and prints to stdout.
    std::fprintf(command == "--help" ? stdout : stderr,
                 "usage: korvel-samples write DIR | verify MEMORY\n"
                 "  write DIR      writes a sample STM32.fw and JTAG.hex into DIR\n"
                 "  verify MEMORY  checks an emulated device's memory.bin against them\n");
    return command == "--help" ? 0 : 64;
}
