// Random host traffic against the register window: transactions of any
// length at any offset, wrapping past 255, STOP or repeated START inside a
// byte, bus errors and arbitration losses. Nothing may be lost: the slave
// answers the next clean transaction, the identification block stays intact,
// and each write of the boot-progress register raises its bit exactly when
// the write reached it. Deterministic seed.
#include <gtest/gtest.h>

#include <random>

#include "board_fixture.h"
#include "core/main_wdg.h"
#include "devices/host_processor.h"
#include "hostif/I2C.h"
#include "mcu/i2c.h"
#include "register_window.h"
#include "supervision/Trigger.h"

// The register window on its own: the main loop's trigger processing stands
// aside, so every raised bit stays for the test to see.
void HandleTrigger(void) {}

using sim::HostProcessor;

namespace {

class TrafficTest : public HostWindowTest {
 protected:
  void SetUp() override {
    HostWindowTest::SetUp();
    if (HasFatalFailure()) return;
    runMs(5);
  }
};

// Does a write message (offset byte first) store a byte at `target`?
bool WriteReaches(const HostProcessor::Message& m, uint8_t target) {
  if (m.read || m.data.size() < 2) return false;
  const size_t dataBytes = m.data.size() - 1;
  return static_cast<uint8_t>(target - m.data[0]) < dataBytes;
}

}  // namespace

TEST_F(TrafficTest, RandomHostTrafficLosesNothingAndTheSlaveAlwaysAnswersNext) {
  std::mt19937 rng(0x5EED2024u);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto randomMessage = [&](bool withOffset) {
    HostProcessor::Message m;
    m.address7 = kWindowAddress7;
    m.read = pick(0, 1) == 1;
    if (m.read) {
      m.length = static_cast<size_t>(pick(1, 40));
    } else {
      if (withOffset) m.data.push_back(static_cast<uint8_t>(pick(0, 255)));
      const int n = pick(0, 40);
      for (int i = 0; i < n; ++i) m.data.push_back(static_cast<uint8_t>(pick(0, 255)));
    }
    return m;
  };

  RegisterWindowClient w(*board);
  const auto idBlock = w.read(0, 27);
  sim::I2c& i2c1 = board->chip().i2c1();
  int failedOnPurpose = 0;

  for (int n = 0; n < 1000; ++n) {
    std::vector<HostProcessor::Message> msgs;
    const int count = pick(1, 3);
    for (int i = 0; i < count; ++i) msgs.push_back(randomMessage(true));
    const int kind = pick(0, 9);
    bool clean = true;
    if (kind == 7 || kind == 8) {
      // The host breaks a byte off with a STOP or a repeated START.
      auto& m = msgs[static_cast<size_t>(pick(0, count - 1))];
      const size_t bytes = m.read ? m.length : m.data.size();
      m.cutAtByte = pick(0, static_cast<int>(bytes));
      m.cutBits = pick(1, 7);
      m.cutRestart = kind == 8;
      clean = false;
    } else if (kind == 9) {
      i2c1.injectFaultAfterBytes(pick(0, 1) ? sim::I2cFault::BusError : sim::I2cFault::ArbitrationLoss, pick(1, 8));
      clean = false;
    }
    EETriggerData = 0;  // the firmware is paused between runs: as good as masked
    const auto r = w.host().transfer(msgs);
    board->runFor(200 * sim::kMicro);                         // the interrupt serves what the last byte left
    i2c1.injectFaultAfterBytes(sim::I2cFault::BusError, -1);  // an unused fault is disarmed

    if (clean) {
      ASSERT_EQ(r.status, 0) << "transaction " << n;
      bool reaches129 = false;
      for (const auto& m : msgs) reaches129 |= WriteReaches(m, 129);
      EXPECT_EQ(EETriggerData, reaches129 ? TrigBootProgress : 0) << "transaction " << n;
    } else {
      failedOnPurpose += r.ok() ? 0 : 1;
      // Locked throughout: no protected trigger, whatever arrived.
      EXPECT_EQ(EETriggerData & ~TrigBootProgress, 0) << "transaction " << n;
    }
    EXPECT_LE(I2C_Slave_EEPromData.XferState, kXferDataWritten);

    // The next clean transaction is answered and lands where it should.
    const uint8_t mark = static_cast<uint8_t>(n);
    w.write(134, {mark, static_cast<uint8_t>(~mark)});
    ASSERT_EQ(w.read(134, 2), (std::vector<uint8_t>{mark, static_cast<uint8_t>(~mark)})) << "after " << n;
  }
  EXPECT_GT(failedOnPurpose, 100);
  EXPECT_EQ(w.read(0, 27), idBlock);
  EXPECT_EQ(SecurityWriteEnable, 0);
  EXPECT_TRUE(board->chip().violations().empty()) << board->chip().violations().front();
  // The interrupt never makes the bus wait for more than its own short run.
  EXPECT_LT(i2c1.longestStretch(), 20 * sim::kMicro);
}
