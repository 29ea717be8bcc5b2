// korvel-cli's exit codes (the sysexits convention), from a procedure's outcome.
#pragma once

#include "upgrade/procedures.h"

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;         // bad command line
inline constexpr int kExitBadInput = 65;      // input file missing, too short or malformed; module not taken
inline constexpr int kExitUnavailable = 69;   // no transport, or no device reachable
inline constexpr int kExitCantCreate = 73;    // the record file cannot be opened or written
inline constexpr int kExitIo = 74;            // the device refused or stopped answering; a file read error
inline constexpr int kExitTempFail = 75;      // station: none failed, but boards were left not started
inline constexpr int kExitInterrupted = 130;  // stopped by a second Ctrl-C, between blocks

inline int ExitCodeFor(const korvel::ProcedureResult& result)
{
    using korvel::Outcome;
    switch (result.outcome) {
    case Outcome::Success: return kExitOk;
    case Outcome::PackageUnopenable:
    case Outcome::PackageTooShort:
    case Outcome::PackageOutsideFile:
    case Outcome::HexLoadFailed:
    case Outcome::ModuleSegmentCount:
    case Outcome::ModuleStart:
    case Outcome::ModuleLength:
    case Outcome::ModuleTooShort:
    case Outcome::ModuleUnreadable: return kExitBadInput;
    case Outcome::NoManager:
    case Outcome::ComponentMissing:
    case Outcome::DeviceUnreachable: return kExitUnavailable;
    case Outcome::BlockRefused:
        // The debug-module update goes on to its writes even when nothing answered.
        return result.deviceAnswered ? kExitIo : kExitUnavailable;
    case Outcome::NotInLoader:
    case Outcome::DeviceDidNotReturn:
    case Outcome::FinishRefused: return kExitIo;
    case Outcome::Interrupted: return kExitInterrupted;
    }
    return kExitIo;
}

}  // namespace cli
