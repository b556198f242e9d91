#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace simapp {

namespace {
volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t terminated = 0;
int wakePipe[2] = {-1, -1};

void OnInterrupt(int) { interrupted = 1; }

void OnTermination(int) {
  const int saved = errno;
  terminated = 1;
  if (wakePipe[1] >= 0) {
    const char byte = 1;
    if (write(wakePipe[1], &byte, 1) < 0) {}  // full: it is readable already
  }
  errno = saved;
}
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

void CatchTermination() {
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnTermination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool TerminationRequested() { return terminated != 0; }

int WakeFd() { return wakePipe[0]; }

}  // namespace simapp
