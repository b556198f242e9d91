// The host-reset reaction (pin interrupt, with its log entry and clock read)
// against the main loop's bus work: the host's reset edge is raised at every
// clock edge of every kind of main-loop transaction, and no transaction
// interleaves, no log entry is lost or mixed, and no device objects.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "devices/eeprom_24c02.h"
#include "hal.h"
#include "host_scenario.h"
#include "hostif/I2C.h"
#include "monitoring/RealTimeClock.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "supervision/HostReset.h"

namespace {

struct Kind {
  const char* name;
  const char* clockPin;                  // the bus whose falling clock edges are the access points
  int stride;                            // every n-th edge (1: all)
  std::function<void(sim::Board&)> run;  // the main loop's work, run where the main loop stands
  int entries;                           // log entries the work itself writes
};

class InterleaveSweep : public HostBoardTest {
 protected:
  void SetUp() override {
    HostBoardTest::SetUp();
    host().lines().setBootDelay(1 * sim::kMilli);
    for (const char* pin : {"PC0", "PB6"}) {
      const sim::PinId id = sim::PinId::parse(pin);
      board->port(id.port).addListener(id.pin, [this, pin = std::string(pin)](bool level) {
        if (level || pin != armedPin_) return;
        if (++edges_ == target_) {
          target_ = 0;
          board->hostReset().resetSelf();
        }
      });
    }
  }
  // Runs the work once with the edge at clock edge `at` (0: none); returns the
  // number of clock edges the work made.
  int runWith(const Kind& k, int at) {
    armedPin_ = k.clockPin;
    edges_ = 0;
    target_ = at;
    board->callOnChip([&] { k.run(*board); });
    const int made = edges_;
    target_ = 0;
    armedPin_.clear();
    return made;
  }
  // Every access point of one kind of work: the reaction's entry and the
  // work's own, whole and in the ring, the index moved by both.
  void sweep(const Kind& k) {
    const int points = runWith(k, 0);
    ASSERT_GT(points, 0) << k.name;
    int index = board->eeprom().byteAt(EeLogIndex);
    for (int at = 1; at <= points; at += k.stride) {
      const size_t resetsBefore = host().resetsSeen();
      runWith(k, at);
      ASSERT_TRUE(host().waitRunning(3 * sim::kSecond)) << k.name << " at edge " << at;
      ASSERT_EQ(host().resetsSeen(), resetsBefore + 1) << k.name << " at edge " << at;
      const auto violations = host().violations();
      ASSERT_TRUE(violations.empty()) << k.name << " at edge " << at << ": " << violations.front();
      // Both entries, whole, in the ring, the index moved by both.
      index = (index + 1 + k.entries) % kLogSlots;
      ASSERT_EQ(board->eeprom().byteAt(EeLogIndex), index) << k.name << " at edge " << at;
      const auto image = board->eeprom().contents();
      int own = 0, reaction = 0;
      for (int back = 1; back <= 1 + k.entries; ++back) {
        const auto e = storetest::EntryInSlot(image, (index - back + kLogSlots) % kLogSlots);
        ASSERT_EQ(e.onesInAll40Bits % 2, 0) << k.name << " at edge " << at << ": a torn entry";
        if (e.code == kLogHostReset && e.value == 0) ++reaction;
        if (e.code == 40 && e.value == 9) ++own;
      }
      EXPECT_EQ(reaction, 1) << k.name << " at edge " << at;
      EXPECT_EQ(own, k.entries) << k.name << " at edge " << at;
    }
  }

  std::string armedPin_;
  int edges_ = 0;
  int target_ = 0;
};

// The main loop's work, by kind; each run where the main loop stands.
uint16_t g_readBack = 0;
const uint8_t kRange[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const Kind kKinds[] = {
    {"EEPROM read", "PC0", 1,
     [](sim::Board&) { (void)ReadI2CEE(kEepromBus, kEepromDevice, EeKernelTimeOut, 1u, &g_readBack); }, 0},
    {"EEPROM write", "PC0", 1, [](sim::Board&) { (void)WriteI2CEE(kEepromBus, kEepromDevice, 0xF0, 1u, 0x5A); }, 0},
    {"EEPROM range write", "PC0", 2,
     [](sim::Board&) { (void)WriteI2CEERange(kEepromBus, kEepromDevice, 0xF0, 8u, kRange); }, 0},
    {"log entry", "PC0", 1, [](sim::Board&) { CreateLogEntry(40, 9); }, 1},
};

class InterleaveKindTest : public InterleaveSweep, public ::testing::WithParamInterface<int> {};

TEST_P(InterleaveKindTest, HostResetEdgeAtTheClockEdgesOfTheWork) {
  const Kind& k = kKinds[GetParam()];
  sweep(k);
  if (std::string(k.name) == "EEPROM read") {
    EXPECT_EQ(g_readBack, 120) << "the read got its byte";
  }
  if (std::string(k.name) == "EEPROM range write") {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(board->eeprom().byteAt(static_cast<uint8_t>(0xF0 + i)), kRange[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterleaveKindTest, ::testing::Range(0, 4));

TEST_F(InterleaveSweep, HostResetEdgeInsideTheClockRead) {
  // I2C1 in master use is a peripheral, not pins the firmware toggles: the
  // edge comes at moments 20 us apart across the read.
  sim::Nanos length = 0;
  {
    const sim::Nanos t0 = board->now();
    board->callOnChip([] { ReadSystemClock(); });
    length = board->now() - t0;
  }
  ASSERT_GT(length, 100 * sim::kMicro);
  int index = board->eeprom().byteAt(EeLogIndex);
  for (sim::Nanos at = 0; at <= length; at += 20 * sim::kMicro) {
    const size_t before = host().resetsSeen();
    board->scheduler().after(at, [this] { board->hostReset().resetSelf(); });
    board->callOnChip([] { ReadSystemClock(); });
    ASSERT_TRUE(host().waitRunning(3 * sim::kSecond)) << "at " << at << " ns";
    ASSERT_EQ(host().resetsSeen(), before + 1) << "at " << at << " ns";
    index = (index + 1) % kLogSlots;
    ASSERT_EQ(board->eeprom().byteAt(EeLogIndex), index) << "at " << at << " ns";
    const auto e = storetest::EntryInSlot(board->eeprom().contents(), (index + kLogSlots - 1) % kLogSlots);
    EXPECT_EQ(e.code, kLogHostReset) << "at " << at << " ns";
    EXPECT_NE(e.hour, 31) << "at " << at << " ns";
    const auto violations = host().violations();
    ASSERT_TRUE(violations.empty()) << "at " << at << " ns: " << violations.front();
  }
  // Neither read went wrong on the way.
  for (const auto& l : terminal().lines()) EXPECT_NE(l.text, "rtc-error");
}

TEST_F(InterleaveSweep, HostResetEdgeInsideAFormat) {
  // The reaction's entry lands before the format (and is erased with the log)
  // or after it (alone in the fresh log): never in between.
  const Kind k{"format", "PC0", 1, [](sim::Board&) { (void)CheckLogEEPromEmpty(1); }, 0};
  const int points = runWith(k, 0);
  ASSERT_GT(points, 1000);
  for (int at = 1; at <= points; at += points / 9) {
    runWith(k, at);
    ASSERT_TRUE(host().waitRunning(3 * sim::kSecond)) << "format at edge " << at;
    const auto log = host().log();
    ASSERT_LE(log.size(), 1u) << "format at edge " << at;
    if (!log.empty()) {
      EXPECT_EQ(log[0].code, kLogHostReset) << "format at edge " << at;
    }
    const auto formatted = storetest::FormattedImage();
    for (int a = 0; a < 256; ++a) {
      if (a == EeLogIndex || (a >= EeLogArea && a < EeLogArea + 5) || a == EeRestartReason) continue;
      ASSERT_EQ(board->eeprom().byteAt(static_cast<uint8_t>(a)), formatted[a])
          << "format at edge " << at << ", byte " << a;
    }
    const auto violations = host().violations();
    ASSERT_TRUE(violations.empty()) << "format at edge " << at << ": " << violations.front();
  }
}

TEST_F(InterleaveSweep, HostResetEdgeAtEveryClockEdgeOfATriggerAction) {
  // The host sets a time-out: two store writes from the trigger processing.
  int points = 0;
  for (int at = 0;; ++at) {
    armedPin_ = "PC0";
    edges_ = 0;
    target_ = at;
    const size_t resetsBefore = host().resetsSeen();
    ASSERT_EQ(host().setTimeOut(static_cast<uint8_t>(30 + at % 200)), 0);
    board->runUntil([] { return (EETriggerData & TrigKernelTimeOut) == 0; }, sim::kSecond);
    runMs(60);
    if (at == 0) points = edges_;
    target_ = 0;
    ASSERT_TRUE(host().waitRunning(3 * sim::kSecond)) << "at edge " << at;
    EXPECT_EQ(host().resetsSeen(), resetsBefore + (at == 0 ? 0u : 1u)) << "at edge " << at;
    EXPECT_EQ(board->eeprom().byteAt(EeKernelTimeOut), 30 + at % 200) << "at edge " << at;
    EXPECT_EQ(board->eeprom().byteAt(EeWatchdogMode), 1) << "at edge " << at;
    const auto violations = host().violations();
    ASSERT_TRUE(violations.empty()) << "at edge " << at << ": " << violations.front();
    if (at >= points) break;
  }
  EXPECT_GT(points, 40);
}

}  // namespace
