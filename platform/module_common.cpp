/*
 * Cuts a path after its last separator: "/a/b" gives "/a/".
 */
#include "platform/module.h"

namespace plat {

PathString DirectoryOf(const PathString& path)
{
    const auto n = path.rfind(kDirSeparator);
    if (n == PathString::npos || n == 0) return {};
    return path.substr(0, n + 1);
}

}  // namespace plat
