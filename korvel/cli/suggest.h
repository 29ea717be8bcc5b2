// "Did you mean ...?" for a mistyped command or option.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The candidate a slip or two away from `word` (the nearest), or "".
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);
// The same, knowing the words of neighbouring tools first ("flash", "write",
// "upgrade" for firmware; "-p" for --device, "-q" for --quiet, "-v" for
// --trace), where their counterpart is a candidate.
std::string Suggest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cli
