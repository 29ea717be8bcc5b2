// Deliberately wrong: the link sits below the shell and must not see it.
// Built only by the test that expects this file to fail.
#include "link/device_link.h"
#include "shell/korvel_dlg.h"
