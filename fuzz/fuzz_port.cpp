/*
 * Builds the reply from the request frame alone, keeping no state; the length and the checksum go
 * in last because they depend on the body.
 */
#include "fuzz_port.h"

namespace fuzz {

std::vector<std::uint8_t> Acknowledge(const std::vector<std::uint8_t>& frame)
{
    if (frame.size() < 3) return {};
    const std::uint8_t command = frame[2];
    if (command == 0x05) return {};  // a reset: the device restarts instead
    std::vector<std::uint8_t> answer = {0, 0, command};
    if (command == 0x04) answer.insert(answer.end(), {0x04, 0x00, 0x00, 0x01, 0x02, 0x10});
    answer.push_back(0);
    // The length counts itself and the checksum: 4 for a plain answer, 10 for command 0x04.
    answer[0] = static_cast<std::uint8_t>(answer.size());
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < answer.size(); ++i) sum = static_cast<std::uint8_t>(sum + answer[i]);
    answer.back() = sum;
    return answer;
}

}  // namespace fuzz
