/*
 * Reports how the effective user stands with a udev rule file and a device group. Membership is
 * looked up twice, in the credentials this process runs with and in the group database, because
 * the two can differ until the next login.
 */
#include "platform/access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plat {

DeviceAccess AccessToDevices(const char* ruleFile, const char* groupName)
{
    DeviceAccess access;
    // The folders udev reads its rules from, the administrator's first.
    for (const char* folder : {"/etc/udev/rules.d/", "/run/udev/rules.d/", "/usr/local/lib/udev/rules.d/",
                               "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/"}) {
        if (::access((std::string(folder) + ruleFile).c_str(), F_OK) == 0) access.ruleInstalled = true;
    }
    const passwd* me = ::getpwuid(::geteuid());
    if (me != nullptr) access.user = me->pw_name;
    const gid_t primary = me != nullptr ? me->pw_gid : ::getegid();
    const struct group* entry = ::getgrnam(groupName);
    // The membership checks need the group's id, so only the rule and user findings go back.
    if (entry == nullptr) return access;
    access.groupExists = true;
    const gid_t wanted = entry->gr_gid;

    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> mine(static_cast<std::size_t>(std::max(count, 0)));
    if (count > 0 && ::getgroups(count, mine.data()) >= 0) {
        access.groupInSession = std::find(mine.begin(), mine.end(), wanted) != mine.end();
    }
    // POSIX leaves open whether getgroups lists the effective group, so it is compared separately.
    access.groupInSession = access.groupInSession || ::getegid() == wanted;
    if (me != nullptr) {
        int listed = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(listed));
        // When 64 entries are too few, the call fails and puts the needed count in `listed`: for
        // 70 groups the second call gets room for 70.
        if (::getgrouplist(me->pw_name, primary, groups.data(), &listed) < 0) {
            groups.resize(static_cast<std::size_t>(listed));
            if (::getgrouplist(me->pw_name, primary, groups.data(), &listed) < 0) listed = 0;
        }
        groups.resize(static_cast<std::size_t>(std::max(listed, 0)));
        access.inGroup = std::find(groups.begin(), groups.end(), wanted) != groups.end();
    }
    // Holding the group now counts as membership even if the database lacks it.
    access.inGroup = access.inGroup || access.groupInSession;
    return access;
}

}  // namespace plat
