#include "shell/work_folder.h"

#include "platform/file.h"
#include "platform/folder.h"

namespace korvel {

namespace {

enum class Refusal { None, MissingFolder, OtherName };

Refusal g_refusal = Refusal::None;
plat::PathString g_named;  // what the argument named, when refused

plat::PathString NameOf(const plat::PathString& path)
{
    const auto slash = path.find_last_of(PLAT_TEXT("/\\"));
    return slash == plat::PathString::npos ? path : path.substr(slash + 1);
}

// The names the procedures read, as the system compares names (Windows: whatever the case).
bool ReadByAProcedure(const plat::PathString& name)
{
    for (const plat::PathString wanted : {PLAT_TEXT("STM32.fw"), PLAT_TEXT("JTAG.hex")}) {
        if (name.size() != wanted.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
#if defined(_WIN32)
            const auto lower = [](plat::PathChar c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
            same = lower(name[i]) == lower(wanted[i]);
#else
            same = name[i] == wanted[i];
#endif
        }
        if (same) return true;
    }
    return false;
}

}  // namespace

bool EnterWorkFolder(const plat::PathString& argument)
{
    g_refusal = Refusal::None;
    g_named.clear();
    if (argument.empty()) return false;
    if (plat::IsDirectory(argument)) return plat::ChangeDirectory(argument);
    g_named = argument;
    // Another file's name (a browser's "STM32 (1).fw", a mistyped folder) is
    // not taken for the file in its folder: a click would write that instead.
    if (!ReadByAProcedure(NameOf(argument))) {
        g_refusal = Refusal::OtherName;
        return false;
    }
    // A file's folder; DirectoryOf keeps the separator, which names a root too.
    plat::PathString folder = plat::DirectoryOf(plat::AbsolutePath(argument));
    if (folder.empty()) folder = plat::PathString(1, plat::kDirSeparator);
    if (plat::IsDirectory(folder)) {
        g_named.clear();
        return plat::ChangeDirectory(folder);
    }
    // Said, not silently replaced by another folder whose files would be used instead.
    g_refusal = Refusal::MissingFolder;
    return false;
}

bool WorkFolderRefused() { return g_refusal != Refusal::None; }

std::string WorkFolderNote(bool chinese)
{
    if (g_refusal == Refusal::None) return {};
    const std::string named = plat::ToUtf8(g_named);
    if (g_refusal == Refusal::OtherName) {
        plat::FileError why = plat::FileError::None;
        plat::InputFile::Open(g_named, &why);
        const bool exists = why != plat::FileError::Missing;
        if (chinese) {
            return exists ? "原因：Korvel 只读取名为 STM32.fw（固件）和 JTAG.hex（调试模块）的文件，" + named +
                                " 是另一个文件，不会被写入。\n下一步：请把它改名为 STM32.fw 或 JTAG.hex，"
                                "然后用它（或它所在的文件夹）重新打开 Korvel。"
                          : "原因：" + named +
                                " 不存在，既不是文件夹，也不是 STM32.fw 或 JTAG.hex。\n"
                                "下一步：请关闭 Korvel，然后用存在的文件夹（或其中的 STM32.fw）重新打开。";
        }
        return exists ? "Why: Korvel reads only files named STM32.fw (the firmware) and JTAG.hex (the debug "
                        "module); " +
                            named +
                            " is another file, and nothing is written from it.\nNext: rename it to STM32.fw or "
                            "JTAG.hex, then open Korvel with it (or its folder) again."
                      : "Why: " + named +
                            " does not exist: it is neither a folder nor STM32.fw or JTAG.hex.\nNext: close Korvel "
                            "and open it again with a folder that exists (or the STM32.fw in it).";
    }
    if (chinese) {
        return "原因：" + named + " 所在的文件夹不存在，Korvel 不会在别处查找。\n下一步：请关闭 Korvel，" +
               "然后用存在的文件夹（或其中的 STM32.fw）重新打开。";
    }
    return "Why: the folder of " + named +
           " does not exist, and Korvel looks nowhere else.\nNext: close Korvel and open it again with a folder "
           "that exists (or the STM32.fw in it).";
}

}  // namespace korvel
