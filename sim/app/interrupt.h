// Ctrl-C in board-sim's interactive console: the signal only raises a flag.
// A running `run` checks it between its time slices and stops; at the prompt
// the line editor drops the line typed so far. Without the handler (scripts,
// piped input) Ctrl-C ends the program as usual.
#pragma once

namespace simapp {

// Installs the SIGINT handler (no SA_RESTART: a waiting poll returns at once).
void CatchInterrupts();
// True once Ctrl-C came since the last ClearInterrupt.
bool InterruptRequested();
void ClearInterrupt();

}  // namespace simapp
