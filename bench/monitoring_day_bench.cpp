// The environment monitoring under traffic: 24 hours of board time with the
// one-second sensor reading and the LED writes, the host polling the
// register window, the temperature, power and fan reports on and the 1 Hz
// pulse present. Counters: restarts and violations (both should be 0), the
// reports received, and simulation speed. A second benchmark measures the
// main loop's time for one of each monitoring task in board time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>

#include "board.h"
#include "devices/host_processor.h"
#include "devices/serial_terminal.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/PowerSens.h"
#include "monitoring/TempSens.h"

namespace {

constexpr sim::Nanos kHostPollPeriod = 100 * sim::kMilli;

// The host reads the identification bytes at offset 0 every 100 ms.
void PollForever(sim::Board& board, uint64_t* polls, uint64_t* failures) {
  board.scheduler().after(kHostPollPeriod, [&board, polls, failures] {
    sim::HostProcessor::Message write{0x28, false, {0x00}, 0};
    sim::HostProcessor::Message read{0x28, true, {}, 4};
    if (!board.host().busy()) {
      board.host().startTransfer({write, read}, [polls, failures](const sim::HostProcessor::Result& r) {
        ++*polls;
        if (!r.ok()) ++*failures;
      });
    }
    PollForever(board, polls, failures);
  });
}

void TypeLine(sim::Board& board, const char* line) {
  board.terminal().typeLine(line);
  board.runFor(100 * sim::kMilli);
}

}  // namespace

static void BM_MonitoringUnderTrafficForADay(benchmark::State& state) {
  const double hours = static_cast<double>(state.range(0));
  for (auto _ : state) {
    sim::Board board;
    uint64_t polls = 0, pollFailures = 0, reports = 0;
    board.terminal().onLine = [&reports](const sim::SerialTerminal::Line&) { ++reports; };
    board.runFor(3 * sim::kSecond);
    PollForever(board, &polls, &pollFailures);
    TypeLine(board, "GetTemperature2 1");
    TypeLine(board, "GetPowerSense 1");
    TypeLine(board, "GetFanRPM 1");
    board.runFor(static_cast<sim::Nanos>(hours * 3600.0) * sim::kSecond);
    state.counters["restarts"] = board.restartCount();
    state.counters["violations"] = static_cast<double>(board.violations().size());
    state.counters["report_lines"] = static_cast<double>(reports);
    state.counters["host_polls"] = static_cast<double>(polls);
    state.counters["host_poll_failures"] = static_cast<double>(pollFailures);
    for (const auto& v : board.violations()) std::fprintf(stderr, "violation: %s\n", v.c_str());
  }
  state.counters["sim_s_per_host_s"] =
      benchmark::Counter(hours * 3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MonitoringUnderTrafficForADay)->Arg(24)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Board time of one run of each monitoring task, as the main loop spends it.
static void BM_MonitoringTaskTimes(benchmark::State& state) {
  for (auto _ : state) {
    sim::Board board;
    board.runFor(3 * sim::kSecond);
    const auto timed = [&board](const std::function<void()>& task) {
      const sim::Nanos t0 = board.now();
      board.callOnChip(task);
      return static_cast<double>(board.now() - t0) / 1e6;
    };
    state.counters["read_cycle_ms"] = timed([] { ReadTempFanSens(); });
    state.counters["temperature_report_ms"] = timed([] {
      TempSendVersion = 2;
      SendTempSens();
    });
    state.counters["power_report_ms"] = timed([] { ReadPowerSens(); });
    state.counters["fan_report_ms"] = timed([] { SendFanCtrlTacho(); });
    state.counters["power_setup_ms"] = timed([] { (void)InitPowerSensors_QM7305(); });
  }
}
BENCHMARK(BM_MonitoringTaskTimes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
