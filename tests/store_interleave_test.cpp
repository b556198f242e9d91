// A log entry written from the pin interrupt while the main loop is in the
// middle of its own EEPROM work: neither transaction nor entry interleaves.
// This executable stands in for the host-reset reaction with its own pin
// callback: a falling edge on PC6 (host enters reset) logs (5, 42), waiting
// for the bus as the real reaction does.
#include <gtest/gtest.h>

#include "devices/eeprom_24c02.h"
#include "hal.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store_scenario.h"
#include "supervision/HostReset.h"

namespace {
int g_interruptEntries = 0;
}

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (GPIO_Pin != GPIO_PIN_6) return;
  if (HostResetWaitsForBus()) return;  // raised again when the main loop's bus work ends
  CreateLogEntry(5, 42);
  ++g_interruptEntries;
}

namespace {

class InterleaveTest : public SerialBoardTest {
 protected:
  void SetUp() override {
    SerialBoardTest::SetUp();
    g_interruptEntries = 0;
    hostReset = board->port('C').addDevice(6, "test: host reset-state line");
    uint8_t r = 9;
    board->callOnChip([&] { r = CheckLogEEPromEmpty(1); });
    ASSERT_EQ(r, 0u);
  }
  // The host enters reset (PC6 falls) and comes out again a little later.
  void hostResets() {
    board->port('C').deviceDrive(hostReset, sim::Drive::Low);
    board->scheduler().after(2 * sim::kMilli, [this] { board->port('C').deviceDrive(hostReset, sim::Drive::None); });
  }
  int hostReset = -1;
};

TEST_F(InterleaveTest, PinInterruptEntryWaitsForTheMainLoopEntryOnTheBus) {
  // Three moments inside the main loop's entry: in the middle of a byte of
  // the first slot write, in the 5 ms pause after it, and inside the index write.
  struct Case {
    const char* where;
    uint64_t transactions;  // EEPROM transactions of the entry begun
    bool midByte;
  };
  const Case cases[] = {
      {"mid-byte of the slot write", 2, true}, {"pause after a slot byte", 3, false}, {"index write", 7, true}};
  int expected = 0;
  for (const Case& c : cases) {
    const uint64_t t0 = board->eepromPins().transactionsSeen();
    terminal().typeLine("SetLogEntry 40 " + std::to_string(expected));
    ASSERT_TRUE(board->runUntil(
        [&] {
          const bool begun = board->eepromPins().transactionsSeen() >= t0 + c.transactions;
          return begun && (c.midByte ? !board->pin("PC0") : board->eeprom().inWriteCycle());
        },
        sim::kSecond))
        << c.where;
    hostResets();
    ASSERT_TRUE(board->runUntil([&] { return g_interruptEntries == expected / 2 + 1; }, sim::kSecond)) << c.where;
    runMs(100);
    expected += 2;
    const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
    ASSERT_EQ(entries.size(), static_cast<size_t>(expected)) << c.where;
    // The main loop's entry first (the interrupt was held off), then the interrupt's.
    EXPECT_EQ(entries[expected - 2].code, 40) << c.where;
    EXPECT_EQ(entries[expected - 2].value, expected - 2) << c.where;
    EXPECT_EQ(entries[expected - 1].code, 5) << c.where;
    EXPECT_EQ(entries[expected - 1].value, 42) << c.where;
    EXPECT_EQ(board->eeprom().byteAt(0x04), expected) << c.where;
  }
}

TEST_F(InterleaveTest, EntryDuringAFormatLandsInTheFreshLog) {
  const uint64_t t0 = board->eepromPins().transactionsSeen();
  bool done = false;
  bool formatted = false;
  board->eeprom().setByte(0x00, 0xFF);  // invalid header: the next check formats
  terminal().clearReceived();
  board->callOnChip([&] {
    // The host resets while the format runs: an event of the board, at pin level.
    board->scheduler().after(600 * sim::kMilli, [this] { hostResets(); });
    formatted = CheckLogEEPromEmpty(0) == 0u;
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_TRUE(formatted);
  EXPECT_GT(board->eepromPins().transactionsSeen(), t0 + 256);
  ASSERT_TRUE(board->runUntil([&] { return g_interruptEntries == 1; }, sim::kSecond));
  runMs(100);
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(entries.size(), 1u) << "the interrupt's entry is in the formatted log";
  EXPECT_EQ(entries[0].code, 5);
  EXPECT_EQ(board->eeprom().byteAt(0x04), 1);
  EXPECT_EQ(board->eeprom().byteAt(0x00), 1);
}

TEST_F(InterleaveTest, IdleMainLoopLetsTheInterruptLogAtOnce) {
  const sim::Nanos t = board->now();
  hostResets();
  ASSERT_TRUE(board->runUntil([&] { return g_interruptEntries == 1; }, sim::kSecond));
  EXPECT_LT(board->now() - t, 100 * sim::kMilli);
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, 42);
}

}  // namespace
