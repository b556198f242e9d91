// Speed of the emulated chip: board seconds per host second for the chip
// image on the emulated Cortex-M0, idle (main loop sleeping between 1 ms
// ticks) and busy (a serial command every 20 ms, the host polling the
// register window every 10 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "board.h"
#include "devices/host_processor.h"
#include "devices/host_window_client.h"
#include "devices/serial_terminal.h"
#include "emu/emulated_core.h"

namespace {
const std::string kImage = std::string(SOURCE_DIR) + "/build/chip/supervisor.elf";
constexpr double kIdleSeconds = 60.0;
constexpr double kBusySeconds = 10.0;
}  // namespace

static void BM_EmulatedChipIdle(benchmark::State& state) {
  for (auto _ : state) {
    sim::Board board(sim::BoardOptions{kImage});
    board.runFor(static_cast<sim::Nanos>(kIdleSeconds * 1e9));
    benchmark::DoNotOptimize(board.now());
  }
  state.counters["board_s_per_host_s"] =
      benchmark::Counter(kIdleSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmulatedChipIdle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void BM_EmulatedChipBusy(benchmark::State& state) {
  for (auto _ : state) {
    sim::Board board(sim::BoardOptions{kImage});
    board.runFor(3 * sim::kSecond);  // start-up done
    const sim::Nanos end = board.now() + static_cast<sim::Nanos>(kBusySeconds * 1e9);
    int n = 0;
    while (board.now() < end) {
      if (n % 2 == 0) board.terminal().typeLine("GetSwVer");
      sim::HostWindowClient(board.host()).read(0, 16);
      board.runFor(10 * sim::kMilli);
      ++n;
    }
    benchmark::DoNotOptimize(board.now());
  }
  state.counters["board_s_per_host_s"] =
      benchmark::Counter(kBusySeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmulatedChipBusy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
