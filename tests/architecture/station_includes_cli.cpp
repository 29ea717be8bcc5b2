// Deliberately wrong: the station sits below the command line and must not see it.
// Built only by the test that expects this file to fail.
#include "cli/command.h"
#include "station/station.h"
