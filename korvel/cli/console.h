// The console korvel-cli writes to, the same on every platform: UTF-8 text.
#pragma once

#include <cstdio>

namespace cli {

// On Windows: UTF-8 output, escape sequences honoured, and argv rebuilt as
// UTF-8 from the wide command line. Elsewhere nothing to do.
void PrepareConsole(int& argc, char**& argv);

}  // namespace cli
