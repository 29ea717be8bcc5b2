// Prints the program directory as the platform layer sees it, so a test can
// start this through a symlink and compare.
#include <cstdio>

#include "platform/module.h"

int main()
{
    std::printf("%s\n", plat::ToUtf8(plat::ProgramDirectory()).c_str());
    return 0;
}
