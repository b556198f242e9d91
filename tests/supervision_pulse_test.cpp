// The 1 Hz clock pulse against the main loop's bus work and the host-reset
// handling: every pulse changes LD13 within a few milliseconds, during the
// start-up format, a log entry, the clock read and a supervisor-initiated
// host reset, so the time of day loses no second.
#include <gtest/gtest.h>

#include "core/main_wdg.h"
#include "host_scenario.h"
#include "monitoring/RealTimeClock.h"
#include "supervision/HostReset.h"

namespace {

constexpr sim::Nanos kPulseServedWithin = 3 * sim::kMilli;

// For every rising edge of PF4 from `from`, the LD13 change that followed it;
// a description of the first pulse not served in time.
std::string LatePulse(sim::Board& board, sim::Nanos from, sim::Nanos until, int* pulses) {
  const auto& pulse = board.pinHistory("PF4");
  const auto& led = board.pinHistory("PC9");
  *pulses = 0;
  size_t j = 0;
  for (const auto& [t, level] : pulse) {
    if (!level || t < from || t > until) continue;
    ++*pulses;
    while (j < led.size() && led[j].first < t) ++j;
    if (j == led.size() || led[j].first - t > kPulseServedWithin) {
      return "pulse at " + std::to_string(static_cast<double>(t) / 1e9) + " s served " +
             (j == led.size() ? std::string("never")
                              : std::to_string(static_cast<double>(led[j].first - t) / 1e6) + " ms late");
    }
    ++j;  // one change per pulse
  }
  return "";
}

int SecondsOfDay() { return TimeData[3] * 3600 + TimeData[4] * 60 + TimeData[5]; }

TEST_F(BoardTest, PulsesDuringTheStartUpFormatAreServedAtOnce) {
  board->eeprom().blank();  // the first start formats the store: about 1.5 s of bus work
  board->recordPin("PF4");
  board->recordPin("PC9");
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  const sim::Nanos started = board->now();
  runSeconds(1);
  int pulses = 0;
  // From the moment LD13 is set up (the pin interrupt is enabled just before).
  const sim::Nanos ledReady = board->pinHistory("PC9").empty() ? 0 : board->pinHistory("PC9").front().first;
  EXPECT_EQ(LatePulse(*board, ledReady, board->now(), &pulses), "");
  EXPECT_GE(pulses, 2);
  EXPECT_GT(started, 1200 * sim::kMilli);  // the format did take its time
}

class PulseTest : public HostBoardTest {};

TEST_F(PulseTest, PulsesDuringLogEntriesClockReadsAndAHostResetAreServedAtOnce) {
  board->recordPin("PF4");
  board->recordPin("PC9");
  const sim::Nanos from = board->now();
  const int t0 = SecondsOfDay();
  // A stuck host makes the reset sequence last 1.6 s: over one pulse at least.
  host().lines().setStuck(true);
  host().requestReboot(0x12);
  ASSERT_TRUE(board->runUntil([] { return HostResetBySupervisor == 0; }, 5 * sim::kSecond));
  host().lines().setStuck(false);
  ASSERT_TRUE(host().waitRunning());
  // Log entries and clock reads back to back for three seconds.
  const sim::Nanos busyUntil = board->now() + 3 * sim::kSecond;
  while (board->now() < busyUntil) exchange("SetLogEntry 40 1", 60 * sim::kMilli);
  int pulses = 0;
  EXPECT_EQ(LatePulse(*board, from, board->now(), &pulses), "");
  EXPECT_GE(pulses, 4);
  EXPECT_EQ(SecondsOfDay() - t0, pulses);  // one second per pulse, none lost
}

}  // namespace
