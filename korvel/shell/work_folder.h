// The folder the window works in: where it looks for STM32.fw and JTAG.hex.
#pragma once

#include <string>

#include "platform/module.h"

namespace korvel {

// `korvel FOLDER` works in FOLDER, `korvel FILE` (as "Open with" passes it)
// in the file's folder; a file that is not there still names its folder.
// Anything else leaves the current directory as it is. True when it moved.
bool EnterWorkFolder(const plat::PathString& argument);

// What the window says at its start when the last EnterWorkFolder could not
// go where it was told (a folder that is not there): "" when it could.
std::string WorkFolderNote(bool chinese);

}  // namespace korvel
