/*
 * Detects Chinese from either Windows user language setting.
 */
#include "platform/language.h"

#include <windows.h>

namespace plat {

bool UserReadsChinese()
{
    // Sublanguage is dropped, so 0x0804 and 0x0404 both match.
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ||
           PRIMARYLANGID(::GetUserDefaultLangID()) == LANG_CHINESE;
}

}  // namespace plat
