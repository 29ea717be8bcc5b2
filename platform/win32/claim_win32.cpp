#include "platform/claim.h"

#include <windows.h>

#include "platform/file_lock.h"
#include "platform/module.h"

namespace plat {

// A lock on a file of the user's temporary folder (Windows gives each user a
// folder of its own), which the system lets go of with its process.
std::unique_ptr<Claim> Claim::Take(const std::string& name, Result* result, std::string* why)
{
    *result = Result::Failed;
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        if (why) *why = "no temporary folder";
        return nullptr;
    }
    bool held = false;
    std::unique_ptr<FileLock> lock =
        FileLock::TryLock(std::wstring(temp) + FromUtf8("korvel-" + name + ".lock"), &held);
    if (!lock) {
        if (held) {
            *result = Result::Held;
        } else if (why) {
            *why = "its lock file in the temporary folder could not be opened";
        }
        return nullptr;
    }
    *result = Result::Taken;
    return std::unique_ptr<Claim>(new Claim(reinterpret_cast<std::intptr_t>(lock.release())));
}

Claim::~Claim() { delete reinterpret_cast<FileLock*>(m_handle); }

}  // namespace plat
