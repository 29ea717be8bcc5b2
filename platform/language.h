// The user's language, as the user's settings give it: the command line
// speaks Chinese where the windows do.
#pragma once

namespace plat {

// POSIX: the first of LC_ALL, LC_MESSAGES and LANG that is set names a
// Chinese locale, or LANGUAGE's first choice is Chinese (under a locale
// other than C). Windows: the user interface's language or the user's
// locale is Chinese.
bool UserReadsChinese();

}  // namespace plat
