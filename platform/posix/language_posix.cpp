#include "platform/language.h"

#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

const char* Setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool IsChinese(const char* locale) { return locale != nullptr && std::strncmp(locale, "zh", 2) == 0; }

}  // namespace

bool UserReadsChinese()
{
    const char* locale = Setting("LC_ALL");
    if (locale == nullptr) locale = Setting("LC_MESSAGES");
    if (locale == nullptr) locale = Setting("LANG");
    if (IsChinese(locale)) return true;
    // LANGUAGE's list of choices counts only beside a real locale, as gettext has it.
    const bool plain = locale == nullptr || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0 ||
                       std::strncmp(locale, "C.", 2) == 0;
    return !plain && IsChinese(Setting("LANGUAGE"));
}

}  // namespace plat
