#include "shell/work_folder.h"

#include "platform/folder.h"

namespace korvel {

bool EnterWorkFolder(const plat::PathString& argument)
{
    if (argument.empty()) return false;
    if (plat::IsDirectory(argument)) return plat::ChangeDirectory(argument);
    // A file's folder; DirectoryOf keeps the separator, which names a root too.
    plat::PathString folder = plat::DirectoryOf(plat::AbsolutePath(argument));
    if (folder.empty()) folder = plat::PathString(1, plat::kDirSeparator);
    return plat::IsDirectory(folder) && plat::ChangeDirectory(folder);
}

}  // namespace korvel
