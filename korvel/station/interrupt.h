// Ctrl-C in two steps, so that it never cuts a flash in half: the first
// (or SIGTERM) asks to finish what runs and take nothing new, the second to
// stop between blocks. A station's worker stops between blocks when asked
// by the station (SIGUSR1), since a Ctrl-C in the terminal does not reach it.
// On Windows, closing the console window is a second Ctrl-C.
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

// The run has ended (its records and summary written): a closing console
// stops waiting for it.
void Ended();

#if defined(_WIN32)
// What the console handler does with `event`: Ctrl-C and Ctrl-Break count as
// above (true: handled). Closing the console, logging off or shutting down
// count as a second Ctrl-C, then wait (a few seconds at most, as long as the
// system allows) for Ended(); false hands the event on.
bool HandleConsoleEvent(unsigned long event);
#endif

}  // namespace station
