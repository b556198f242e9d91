// Simulation speed in board seconds per host second, for a whole run of the
// board as a test or the board-sim program makes it:
//   board_time_bench idle [seconds]  the firmware's main loop sleeping between
//                                    1 ms ticks, the watchdog refreshed
//   board_time_bench busy [seconds]  the host reading the register window every
//                                    100 ms, a console command on the serial
//                                    line every second, the 1 Hz pulse on
// (default 600 board seconds). --read-by-read makes every polled register
// read on its own (Chip::setFastForwardPolls(false)), the figure before
// polling loops ran in virtual time. Prints the board time, the host time,
// the speed, the polled reads skipped, and for busy the host reads and
// console replies seen (a run that lost them measured something else).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "devices/host_processor.h"
#include "devices/host_window_client.h"
#include "devices/serial_terminal.h"

namespace {

constexpr sim::Nanos kHostPollPeriod = 100 * sim::kMilli;

int Usage() {
  std::fprintf(stderr, "usage: board_time_bench idle|busy [board seconds] [--read-by-read]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool readByRead = argc > 2 && std::strcmp(argv[argc - 1], "--read-by-read") == 0;
  if (readByRead) --argc;
  if (argc < 2 || argc > 3) return Usage();
  const bool busy = std::strcmp(argv[1], "busy") == 0;
  if (!busy && std::strcmp(argv[1], "idle") != 0) return Usage();
  char* end = nullptr;
  const long seconds = argc == 3 ? std::strtol(argv[2], &end, 10) : 600;
  if ((argc == 3 && *end != '\0') || seconds <= 0 || seconds > 100000) return Usage();

  const auto start = std::chrono::steady_clock::now();
  sim::Board board;
  board.chip().setFastForwardPolls(!readByRead);
  uint64_t reads = 0, readFailures = 0, replies = 0;
  board.terminal().onLine = [&replies](const sim::SerialTerminal::Line&) { ++replies; };
  board.runFor(sim::kSecond);  // start-up
  const sim::Nanos t0 = board.now();
  const sim::Nanos stop = t0 + static_cast<sim::Nanos>(seconds) * sim::kSecond;
  if (!busy) {
    board.runFor(stop - t0);
  } else {
    while (board.now() < stop) {
      const sim::Nanos secondStart = board.now();
      board.terminal().typeLine("GetSwVer");
      for (int i = 0; i < 10; ++i) {
        const auto r = board.host().writeRead(sim::HostWindowClient::kAddress7, {0x00}, 4);
        ++reads;
        if (!r.ok()) ++readFailures;
        const sim::Nanos next = secondStart + static_cast<sim::Nanos>(i + 1) * kHostPollPeriod;
        if (board.now() < next) board.runFor(next - board.now());
      }
    }
  }
  const double boardSeconds = static_cast<double>(board.now() - t0) / 1e9;
  const double hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s%s: %.0f board s in %.3f host s: %.0f board s per host s\n", argv[1],
              readByRead ? " (read by read)" : "", boardSeconds, hostSeconds, boardSeconds / hostSeconds);
  std::printf("polled reads skipped %llu, cycles charged %llu\n",
              static_cast<unsigned long long>(board.chip().readsSkipped()),
              static_cast<unsigned long long>(board.chip().instructionsCharged()));
  if (busy) {
    std::printf("host reads %llu (%llu failed), console lines %llu, restarts %d, violations %zu\n",
                static_cast<unsigned long long>(reads), static_cast<unsigned long long>(readFailures),
                static_cast<unsigned long long>(replies), board.restartCount(), board.violations().size());
  }
  return 0;
}
