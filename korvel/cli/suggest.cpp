#include "cli/suggest.h"

#include <algorithm>
#include <cstddef>

namespace cli {

namespace {

std::size_t EditDistance(const std::string& a, const std::string& b)
{
    // One row is enough: after pass i, row[j] is the distance from the first i characters of a to
    // the first j of b.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string Closest(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    std::size_t bestDistance = 3;  // more than two slips is another word
    for (const std::string& candidate : candidates) {
        const std::size_t distance = EditDistance(word, candidate);
        // Strictly less, so on a tie the earlier candidate stays.
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::string Suggest(const std::string& word, const std::vector<std::string>& candidates)
{
    static const std::pair<const char*, const char*> kNeighbours[] = {
        {"flash", "firmware"},    {"write", "firmware"},  {"upgrade", "firmware"},    {"program", "firmware"},
        {"download", "firmware"}, {"update", "firmware"}, {"module", "debug-module"}, {"devices", "list"},
        {"-p", "--device"},       {"--port", "--device"}, {"-q", "--quiet"},          {"-v", "--trace"},
        {"--verbose", "--trace"}, {"-s", "--serial"},     {"-h", "--help"},
    };
    for (const auto& [neighbour, ours] : kNeighbours) {
        if (word == neighbour && std::find(candidates.begin(), candidates.end(), ours) != candidates.end()) return ours;
    }
    return Closest(word, candidates);
}

}  // namespace cli
