// korvel-bench-inputs: inputs of a chosen size for scripts/bench.
//   korvel-bench-inputs package FILE BYTES     a firmware package, image at 0x08000000
//   korvel-bench-inputs hex FILE BYTES         an Intel HEX file of BYTES data from 0x08000000
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The seed is fixed, so a given size yields the same bytes on each run, and a shorter pattern is
// the start of a longer one.
std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = 0x12345678;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Low byte first: 0x08000000 is stored as 00 00 00 08. The four bytes from `at` must already
// exist.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends one record to `out`. The count field is a single byte, so n must not exceed 255; main
// passes at most 16.
void Record(std::string& out, std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::uint8_t sum = static_cast<std::uint8_t>(n + (offset >> 8) + offset + type);
    auto put = [&](std::uint8_t b) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    };
    out += ':';
    put(static_cast<std::uint8_t>(n));
    put(static_cast<std::uint8_t>(offset >> 8));
    put(static_cast<std::uint8_t>(offset));
    put(type);
    for (std::size_t i = 0; i < n; ++i) {
        put(data[i]);
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    // The negated sum makes all bytes of the record add up to 0 modulo 256. The end record sums to
    // 1, so it closes with FF: ":00000001FF".
    put(static_cast<std::uint8_t>(-sum));
    out += "\r\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvel-bench-inputs package|hex FILE BYTES\n");
        return 64;
    }
    // Base 0 accepts a 0x prefix as well as decimal: 0x10000 is 65536.
    const std::size_t n = std::strtoull(argv[3], nullptr, 0);
    const std::vector<std::uint8_t> data = Pattern(n);
    std::string out;
    if (std::strcmp(argv[1], "package") == 0) {
        std::vector<std::uint8_t> package(128, 0);
        Put32(package, 0x1C, 128);
        Put32(package, 0x28, 0x08000000);
        Put32(package, 0x2C, static_cast<std::uint32_t>(n));
        package.insert(package.end(), data.begin(), data.end());
        out.assign(package.begin(), package.end());
    } else if (std::strcmp(argv[1], "hex") == 0) {
        const std::uint32_t base = 0x08000000;
        // No 16-bit upper half equals this, so the first pass writes a type 04 record before any
        // data.
        std::uint32_t upper = 0xFFFFFFFF;
        for (std::size_t i = 0; i < n;) {
            const std::uint32_t at = base + static_cast<std::uint32_t>(i);
            if (at >> 16 != upper) {
                upper = at >> 16;
                const std::uint8_t u[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
                Record(out, 0x04, 0, u, 2);
            }
            // A record's offset has 16 bits, so no record may cross a 64 KiB boundary. For 20
            // bytes, k is 16 and then 4.
            const std::size_t k = std::min<std::size_t>({std::size_t{16}, n - i, std::size_t{0x10000} - (at & 0xFFFF)});
            Record(out, 0x00, static_cast<std::uint16_t>(at), data.data() + i, k);
            i += k;
        }
        // Written for a size of 0 too, where it is the only record.
        Record(out, 0x01, 0, nullptr, 0);
    } else {
        std::fprintf(stderr, "korvel-bench-inputs: package or hex\n");
        return 64;
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return file ? 0 : 74;
}
