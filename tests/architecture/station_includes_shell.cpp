// Deliberately wrong: the station sits below the window and must not see it.
// Built only by the test that expects this file to fail.
#include "shell/korvel_dlg.h"
#include "station/station.h"
