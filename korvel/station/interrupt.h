// Ctrl-C in two steps, so that it never cuts a flash in half: the first
// (or SIGTERM) asks to finish what runs and take nothing new, the second to
// stop between blocks. A station's worker stops between blocks when asked
// by the station (SIGUSR1), since a Ctrl-C in the terminal does not reach it.
#pragma once

namespace station {

// Installs the handlers; `firstNotice` (a string that outlives the run, or
// null) is written to standard error at the first Ctrl-C. A run that talks to
// a device takes the signals on a thread of their own, so that none lands in
// a transfer; `wakeWaits` (the station, which talks to none) has them
// interrupt its waits instead.
void InstallInterruptHandlers(const char* firstNotice, bool wakeWaits = false);

// How many Ctrl-C (or SIGTERM) came so far.
int Interrupts();

// Whether the write must stop before its next block.
bool StopBetweenBlocks();

}  // namespace station
