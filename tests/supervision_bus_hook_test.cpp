// A host-reset reaction that comes during the main loop's bus work waits
// while the main loop's bus sequence is open, also a nested one, and runs
// as soon as the outermost sequence ends: the bus-sequence brackets call the
// hook that host reset control registers at start-up, without waiting for
// the next main-loop pass.
#include <gtest/gtest.h>

#include <string>

#include "core/BusSequence.h"
#include "host_scenario.h"
#include "store/EELogLayout.h"
#include "supervision/HostReset.h"

namespace {

class BusSequenceHookTest : public HostBoardTest {
 protected:
  void SetUp() override {
    HostBoardTest::SetUp();
    host().lines().setBootDelay(1 * sim::kMilli);
    // The host resets itself at the tenth falling clock edge on the EEPROM bus.
    const sim::PinId scl = sim::PinId::parse("PC0");
    board->port(scl.port).addListener(scl.pin, [this](bool level) {
      if (level || !armed_) return;
      if (++edges_ == 10) {
        armed_ = false;
        board->hostReset().resetSelf();
      }
    });
  }
  bool armed_ = false;
  int edges_ = 0;
};

TEST_F(BusSequenceHookTest, AWaitingReactionRunsWhenTheOutermostSequenceEnds) {
  struct Case {
    const char* what;
    bool nested;  // the log entry inside a sequence of the caller's
  };
  const Case cases[] = {{"a log entry, its own sequence", false}, {"a log entry inside an outer sequence", true}};
  for (const Case& c : cases) {
    const int index = board->eeprom().byteAt(EeLogIndex);
    uint8_t pendingInside = 0xFF, pendingAfter = 0xFF;
    int indexAfter = -1;
    armed_ = true;
    edges_ = 0;
    board->callOnChip([&] {
      if (c.nested) BeginBusSequence();
      CreateLogEntry(40, 9);
      pendingInside = HostResetPending;
      if (c.nested) EndBusSequence();
      pendingAfter = HostResetPending;
      indexAfter = board->eeprom().byteAt(EeLogIndex);
    });
    ASSERT_FALSE(armed_) << c.what << ": the host's reset edge came during the entry";
    // Inside the outer sequence the reaction still waits; the entry's own end
    // served it when there was none.
    EXPECT_EQ(pendingInside, c.nested ? 1u : 0u) << c.what;
    EXPECT_EQ(pendingAfter, 0u) << c.what << ": the reaction ran at the end of the sequence";
    EXPECT_EQ(indexAfter, (index + 2) % kLogSlots) << c.what << ": the entry and the reaction's, before the next pass";
    ASSERT_TRUE(host().waitRunning(3 * sim::kSecond)) << c.what;
    const auto violations = host().violations();
    ASSERT_TRUE(violations.empty()) << c.what << ": " << violations.front();
  }
}

}  // namespace
