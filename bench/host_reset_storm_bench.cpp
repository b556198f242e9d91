// A host that resets itself again the moment it comes out of reset, for ten
// minutes of board time: how many resets it makes, how many reactions the
// supervisor carries out (each holds PC7 low once and logs once), whether
// the supervisor restarts, and the simulation speed.
#include <benchmark/benchmark.h>

#include "board.h"
#include "devices/eeprom_24c02.h"
#include "devices/host_reset_lines.h"

static void BM_HostResetStormTenMinutes(benchmark::State& state) {
  const sim::Nanos after = static_cast<sim::Nanos>(state.range(0)) * sim::kMicro;
  uint64_t resets = 0, reactions = 0, restarts = 0;
  for (auto _ : state) {
    sim::Board board;
    board.eeprom().blank();
    board.runFor(3 * sim::kSecond);
    board.recordPin("PC7");
    board.hostReset().setResetStorm(true, after);
    board.hostReset().resetSelf();
    const uint64_t before = board.hostReset().resets().total();
    board.runFor(600 * sim::kSecond);
    resets = board.hostReset().resets().total() - before;
    reactions = 0;
    for (const auto& [t, level] : board.pinHistory("PC7")) reactions += level ? 0u : 1u;
    restarts = static_cast<uint64_t>(board.restartCount());
  }
  state.counters["host_resets"] = static_cast<double>(resets);
  state.counters["reactions"] = static_cast<double>(reactions);
  state.counters["supervisor_restarts"] = static_cast<double>(restarts);
  state.counters["sim_s_per_host_s"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// At once (0), and 5 ms after the host came out of reset.
BENCHMARK(BM_HostResetStormTenMinutes)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
