// Words for the codes that come back from Taphel's objects.
#pragma once

#include <string>

#include "components.h"
#include "platform/file.h"
#include "upgrade/firmware_package.h"
#include "upgrade/hex_image.h"
#include "upgrade/outcome.h"

namespace korvel {

// A short plain-English text for every HEX_E_* code; "unknown error" otherwise.
const char* HexErrorText(HRESULT code);
// The same for every PORT_E_* code.
const char* PortErrorText(HRESULT code);

// Why a file cannot be read, in English (words that follow its name) or
// Chinese: the one place these words are chosen (plat::FileErrorText is its
// English half, below the procedures).
std::string FileErrorWords(plat::FileError why, bool chinese);

// What a package that did not load comes to, and why, in English or Chinese:
// the same words wherever a package is refused.
Outcome PackageOutcome(PackageError error);
std::string PackageErrorWords(const PackageLoad& load, bool chinese);

// "0x08000100": an address or word as every message and record shows it.
std::string Hex32(std::uint32_t value);

// The fault itself in English or Chinese: "the checksum is 0x00, the record
// needs 0xF2", from the reader's numbers where it gave them, else its own
// (English) words, else the code's text.
std::string HexFaultText(const HexLoadFault& fault, bool chinese = false);

// "JTAG.hex line 17: the checksum is 0x00, the record needs 0xF2", or without
// a line where none is at fault.
std::string DescribeHexFault(const std::string& fileName, const HexLoadFault& fault);

}  // namespace korvel
