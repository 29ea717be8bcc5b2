// The device model's faults written as text, as korvel-devsim takes them.
#pragma once

#include <string>

#include "loader_device.h"

namespace devsim {

// Applies one fault ("block-refuse=3", "late=0x02:300", ...) to `options`.
// False, with a reason in `error`, when the text names no fault or a bad value.
bool ApplyFault(const std::string& spec, Options& options, std::string& error);

// The list for --help.
const char* FaultHelp();

}  // namespace devsim
