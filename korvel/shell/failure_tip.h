// The window's tip after a failed procedure: why, and what the user does
// next, in the user's language, with the file, line, block or folder the
// failure is about. The status line keeps its own fixed text beside it.
#pragma once

#include <string>

#include "upgrade/failure_detail.h"

namespace korvel {

using TipFacts = FailureFacts;

// Two lines ("Why: ...", "Next: ..."), or "" after a success.
std::string FailureTip(const TipFacts& facts, bool chinese);

}  // namespace korvel
