// "Did you mean ...?" for a mistyped command or option.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The candidate a slip or two away from `word` (the nearest), or "".
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cli
