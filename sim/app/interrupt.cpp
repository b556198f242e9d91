#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace simapp {

namespace {
volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }
}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
}

bool InterruptRequested() { return interrupted != 0; }

void ClearInterrupt() { interrupted = 0; }

}  // namespace simapp
