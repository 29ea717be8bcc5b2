// korvel-cli inspect: what Korvel would make of a package or a hex file,
// without touching a device.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "icom_manager.h"

namespace cli {

// A package may hold an image of no bytes: the upgrade then goes through.
inline constexpr char kNoImage[] = "the package holds no image: only the start and the end of programming are sent";

// Prints the findings to `out` and puts them in `record`; returns the exit
// code (0 when the file would be taken).
int Inspect(const std::string& file, IComManager* manager, std::FILE* out, nlohmann::json& record);
// An Intel HEX file by its name or its first byte (a regular file only).
bool LooksLikeHex(const std::string& file);

}  // namespace cli
