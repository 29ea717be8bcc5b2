// korvel-cli's exit codes (the sysexits convention): the outcome table's.
#pragma once

#include "upgrade/procedures.h"

namespace cli {

using korvel::kExitBadInput;
using korvel::kExitCantCreate;
using korvel::kExitInterrupted;
using korvel::kExitIo;
using korvel::kExitNoPermission;
using korvel::kExitOk;
using korvel::kExitTempFail;
using korvel::kExitUnavailable;
using korvel::kExitUsage;

// The exit code of an outcome as Refine made it exact.
inline int ExitCodeFor(korvel::Outcome outcome) { return korvel::Row(outcome).exitCode; }

}  // namespace cli
