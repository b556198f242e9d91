// Host cost of the simulator's small operations, each on a started board:
// one register access as the firmware makes it (through its register
// proxies), one handoff to the firmware's context and back (a run of no
// board time), one scheduled event (added, then run), and one second of
// the idle board (1000 ticks, the LED timer's edges, the main loop, the
// sensor readings).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "board.h"
#include "hal.h"

namespace {

sim::Board& StartedBoard() {
  static sim::Board* board = [] {
    auto* b = new sim::Board;  // one board per process, for every benchmark here
    b->runFor(3 * sim::kSecond);
    return b;
  }();
  return *board;
}

}  // namespace

// Board time moves with each access (2 cycles): a bounded count keeps the
// loop well inside the watchdog's time-out.
constexpr int64_t kAccesses = 2000000;

// The I2C status register of the sensor bus: what the firmware polls while
// a transfer runs. Each read made for real: this loop counts its reads, and
// with polling loops in virtual time each would jump to the next event.
static void BM_RegisterRead(benchmark::State& state) {
  sim::Board& board = StartedBoard();
  board.chip().setFastForwardPolls(false);
  board.callOnChip([&state] {
    for (auto _ : state) benchmark::DoNotOptimize(static_cast<uint32_t>(I2C2->ISR));
  });
  board.chip().setFastForwardPolls(true);
}
BENCHMARK(BM_RegisterRead)->Iterations(kAccesses);

// A write that changes one output pin (LED LD14 on PB9, back and forth).
static void BM_GpioPinWrite(benchmark::State& state) {
  sim::Board& board = StartedBoard();
  board.callOnChip([&state] {
    uint32_t bit = 1u << 9;
    for (auto _ : state) {
      GPIOB->BSRR = bit;
      bit ^= (1u << 9) | (1u << 25);
    }
  });
}
BENCHMARK(BM_GpioPinWrite)->Iterations(kAccesses);

static void BM_Handoff(benchmark::State& state) {
  sim::Board& board = StartedBoard();
  for (auto _ : state) board.runFor(0);
}
BENCHMARK(BM_Handoff);

static void BM_ScheduledEvent(benchmark::State& state) {
  sim::Scheduler sched;
  uint64_t ran = 0;
  for (auto _ : state) {
    sched.after(100, [&ran] { ++ran; });
    sched.runNext();
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_ScheduledEvent);

// One board second of the firmware on its own, as board_time_bench idle
// runs it (600 of them): 10^9 ns over this time is board seconds per host
// second.
static void BM_IdleBoardSecond(benchmark::State& state) {
  sim::Board& board = StartedBoard();
  for (auto _ : state) board.runFor(sim::kSecond);
}
BENCHMARK(BM_IdleBoardSecond)->Iterations(600)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
