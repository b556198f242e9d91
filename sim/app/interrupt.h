// Signals in board-sim. Ctrl-C in the interactive console only raises a
// flag: a running `run` checks it between its time slices and stops; at the
// prompt the line editor drops the line typed so far. Without the handler
// (scripts, piped input) Ctrl-C ends the program as usual.
//
// SIGTERM and SIGHUP end board-sim as `quit` does: the flag stops a running
// `run` and the console, and the program ends through its normal path (the
// state files saved whole, the socket removed). A byte on WakeFd() wakes a
// console that waits in poll() for its input.
#pragma once

namespace simapp {

// Installs the SIGINT handler (no SA_RESTART: a waiting poll returns at once).
void CatchInterrupts();
// True once Ctrl-C came since the last ClearInterrupt.
bool InterruptRequested();
void ClearInterrupt();

// Installs the SIGTERM and SIGHUP handlers (no SA_RESTART).
void CatchTermination();
// True once SIGTERM or SIGHUP came.
bool TerminationRequested();
// Readable once SIGTERM or SIGHUP came (-1 before CatchTermination).
int WakeFd();

}  // namespace simapp
