// The window's tip after a failed procedure: why, and what the user does
// next, in the user's language, with the file, line, block or folder the
// failure is about. The status line keeps its own fixed text beside it.
#pragma once

#include <string>

#include "upgrade/outcome.h"
#include "upgrade/procedures.h"

namespace korvel {

struct TipFacts {
    const ProcedureResult* result = nullptr;
    Outcome told = Outcome::Success;  // the outcome made exact (Refine)
    std::string folder;               // where the window looked for its file (UTF-8)
    std::string fileName;             // the file the procedure reads: "STM32.fw" or "JTAG.hex"
    std::string path;                 // that file in `folder`
    bool fileMissing = false;         // it is not there
};

// Two lines ("Why: ...", "Next: ..."), or "" after a success.
std::string FailureTip(const TipFacts& facts, bool chinese);

}  // namespace korvel
