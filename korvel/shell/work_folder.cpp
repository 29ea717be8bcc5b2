#include "shell/work_folder.h"

#include "platform/folder.h"

namespace korvel {

namespace {

plat::PathString g_missing;  // the folder the argument named that is not there

}  // namespace

bool EnterWorkFolder(const plat::PathString& argument)
{
    g_missing.clear();
    if (argument.empty()) return false;
    if (plat::IsDirectory(argument)) return plat::ChangeDirectory(argument);
    // A file's folder; DirectoryOf keeps the separator, which names a root too.
    plat::PathString folder = plat::DirectoryOf(plat::AbsolutePath(argument));
    if (folder.empty()) folder = plat::PathString(1, plat::kDirSeparator);
    if (plat::IsDirectory(folder)) return plat::ChangeDirectory(folder);
    // Said, not silently replaced by another folder whose files would be used instead.
    g_missing = argument;
    return false;
}

std::string WorkFolderNote(bool chinese)
{
    if (g_missing.empty()) return {};
    const std::string named = plat::ToUtf8(g_missing);
    const std::string here = plat::ToUtf8(plat::AbsolutePath(plat::PathString(1, PLAT_TEXT('.'))));
    if (chinese) {
        return "原因：文件夹 " + named + " 不存在，Korvel 现在在 " + here + " 中查找文件。\n下一步：请关闭 Korvel，" +
               "然后用存在的文件夹（或其中的 STM32.fw）重新打开。";
    }
    return "Why: the folder " + named + " does not exist, so Korvel looks for its files in " + here +
           ".\nNext: close Korvel and open it again with a folder that exists (or the STM32.fw in it).";
}

}  // namespace korvel
