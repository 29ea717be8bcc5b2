// What stands between this user and a USB device on Linux: the udev rule
// that opens it to a group, and this user's membership of that group.
#pragma once

#include <string>

namespace plat {

struct DeviceAccess {
    bool ruleInstalled = false;  // the rule file is in one of udev's rule folders
    bool groupExists = false;
    bool inGroup = false;         // the group database lists this user in it
    bool groupInSession = false;  // this process has the group (it counts from the next login)
    std::string user;             // this user's login name
};

#ifndef _WIN32
// `ruleFile` a file name ("70-korvel.rules"), `group` the rule's group.
DeviceAccess AccessToDevices(const char* ruleFile, const char* group);
#endif

}  // namespace plat
