// Simulation speed: virtual time per host second for an idle board (the
// firmware's main loop sleeping between 1 ms ticks, watchdog refreshed).
#include <benchmark/benchmark.h>

#include "board.h"

static void BM_IdleBoardTenMinutes(benchmark::State& state) {
  for (auto _ : state) {
    sim::Board board;
    board.runFor(600 * sim::kSecond);
    benchmark::DoNotOptimize(board.now());
  }
  state.counters["sim_s_per_host_s"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleBoardTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
