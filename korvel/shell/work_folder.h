// The folder the window works in: where it looks for STM32.fw and JTAG.hex.
#pragma once

#include <string>

#include "platform/module.h"

namespace korvel {

// `korvel FOLDER` works in FOLDER, `korvel FILE` (as "Open with" passes it)
// in the file's folder, when FILE is named as a procedure reads it (STM32.fw,
// JTAG.hex; one not there yet still names its folder). True when it moved.
// Another name, or a folder that is not there, is refused: the window then
// says so and runs no procedure (a click would write another file).
bool EnterWorkFolder(const plat::PathString& argument);
bool WorkFolderRefused();

// What the window says at its start, and at each click, when the last
// EnterWorkFolder refused: what to rename, or where to look; "" otherwise.
std::string WorkFolderNote(bool chinese);

}  // namespace korvel
