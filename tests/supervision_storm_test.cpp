// A host that resets itself again as soon as it comes out of reset: the
// supervisor serves every reset, one per pass of its main loop, so the loop
// still refreshes the independent watchdog, answers the serial line and
// carries out host requests afterwards, and every reset leaves one whole
// log entry.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_scenario.h"
#include "store/EELogLayout.h"
#include "supervision/HostReset.h"

namespace {

class StormTest : public HostBoardTest, public ::testing::WithParamInterface<sim::Nanos> {};

TEST_P(StormTest, EveryResetIsServedAndTheSupervisorKeepsRunning) {
  const int index0 = board->eeprom().byteAt(EeLogIndex);
  const size_t resets0 = host().resetsSeen();
  board->recordPin("PC7");
  host().lines().setResetStorm(true, GetParam());
  host().resetItself();
  // Thirty seconds: the independent watchdog (about 6.5 s) would have
  // restarted a supervisor whose main loop stood still.
  runSeconds(30);
  host().lines().setResetStorm(false);
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(board->restartCount(), 0) << "the independent watchdog restarted the supervisor";
  const size_t resets = host().resetsSeen() - resets0;
  // Each reaction holds the host once (PC7 falls once) and logs once. Resets
  // the host makes while a reaction waits for it merge into one pending edge.
  size_t reactions = 0;
  for (const auto& [t, level] : board->pinHistory("PC7")) reactions += level ? 0u : 1u;
  EXPECT_GT(reactions, 15u);
  EXPECT_LE(reactions, resets);
  EXPECT_EQ(board->eeprom().byteAt(EeLogIndex), (index0 + reactions) % kLogSlots);
  RecordProperty("host_resets", static_cast<int>(resets));
  RecordProperty("reactions", static_cast<int>(reactions));
  const auto image = board->eeprom().contents();
  const int index = board->eeprom().byteAt(EeLogIndex);
  for (int back = 1; back <= static_cast<int>(std::min<size_t>(reactions, kLogSlots)); ++back) {
    const auto e = storetest::EntryInSlot(image, (index - back + kLogSlots) % kLogSlots);
    EXPECT_EQ(e.onesInAll40Bits % 2, 0) << back << " back";
    EXPECT_EQ(e.code, kLogHostReset) << back << " back";
  }
  // The service line and a host request afterwards are served as usual.
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  host().requestReboot(0x12);
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(host().log().back().code, 2);
}

// At once, and 5 ms after the host came out of reset (seen by the supervisor's wait).
INSTANTIATE_TEST_SUITE_P(Delays, StormTest, ::testing::Values(0, 5 * sim::kMilli));

}  // namespace
