// The console korvel-cli writes to, the same on every platform: UTF-8 text,
// and whether it is a terminal (where a progress bar may redraw in place).
#pragma once

#include <cstdio>

namespace cli {

// On Windows: UTF-8 output, escape sequences honoured, and argv rebuilt as
// UTF-8 from the wide command line. Elsewhere nothing to do.
void PrepareConsole(int& argc, char**& argv);
bool IsTerminal(std::FILE* stream);

}  // namespace cli
