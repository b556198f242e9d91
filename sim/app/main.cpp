// board-sim: the simulated board as a program.
#include <chrono>
#include <cstdio>
#include <thread>

#include "board.h"

int main() {
  sim::Board board;
  auto& ld13 = board.port('C');
  auto& ld14 = board.port('B');
  ld14.addListener(9, [&board](bool level) {
    std::printf("[%10.3f] LD14 %s\n", board.now() / 1e9, level ? "dark" : "lit");
    std::fflush(stdout);
  });
  ld13.addListener(9, [&board](bool level) {
    std::printf("[%10.3f] LD13 %s\n", board.now() / 1e9, level ? "dark" : "lit");
    std::fflush(stdout);
  });
  board.powerOn();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    board.runFor(10 * sim::kMilli);
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(board.now()));
  }
}
