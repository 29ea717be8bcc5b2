// The current directory, and the little the window needs to move into a
// folder it was given (plain system calls: no filesystem library, which
// would more than double the size of the Windows program).
#pragma once

#include "platform/module.h"

namespace plat {

// The current directory, without a trailing separator; empty if unknown.
PathString CurrentDirectory();
bool ChangeDirectory(const PathString& path);
// Whether `path` names a directory (links followed).
bool IsDirectory(const PathString& path);
// `path` against the current directory when it is relative (on Windows also
// with its separators and dots resolved); unchanged when it is absolute.
PathString AbsolutePath(const PathString& path);

}  // namespace plat
