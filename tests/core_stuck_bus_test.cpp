// A part that holds SDA low on one of the supervisor's buses while the board
// powers up, or while the host has the supervisor re-initialised: the
// start-up's bus waits stay short enough for the independent watchdog
// (6.55 s without a refresh), the supervisor comes up without that bus's
// parts, and the store on a held bus is neither read as zeros nor
// reformatted.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/eeprom_24c02.h"
#include "devices/sensor_device.h"
#include "hostif/I2C.h"
#include "hostif/I2CRegisterMap.h"
#include "register_window.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "store_scenario.h"
#include "supervision/KernelWatchdog.h"

using sim::kMilli;
using sim::kSecond;

namespace {

constexpr uint8_t kFanFault = 8;

struct HeldBus {
  const char* name;  // the part that holds SDA
  bool sensorBus;    // false: bit-banged bus 1, the EEPROM's
  std::function<void(sim::Board&, bool)> hold;
};

std::function<void(sim::Board&, bool)> SensorPart(uint8_t address8) {
  return [address8](sim::Board& b, bool on) { b.sensorDevice(address8)->setHoldingBus(on); };
}

const HeldBus kHeldBuses[] = {
    {"FanController98", true, SensorPart(0x98)},
    {"TempMonitor9A", true, SensorPart(0x9A)},
    {"TempMonitor9C", true, SensorPart(0x9C)},
    {"PowerMonitor80", true, SensorPart(0x80)},
    {"PowerMonitor82", true, SensorPart(0x82)},
    {"PowerMonitor88", true, SensorPart(0x88)},
    {"EepromA0", false, [](sim::Board& b, bool on) { b.eepromPins().setHoldingSda(on); }},
};

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "|";
  return s;
}

void PrintTo(const HeldBus& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<HeldBus>& info) { return info.param.name; }

// A board with a store in use (watchdog mode 3 and 200 s, one entry),
// not yet powered; hold() makes the case's part hold SDA or let go.
class HeldBusTest : public ::testing::TestWithParam<HeldBus> {
 protected:
  void SetUp() override { board.eeprom().setContents(store); }
  void hold(bool on) { GetParam().hold(board, on); }

  boardtest::CheckedBoard board;
  const storetest::Image store = storetest::UsedStore(1, 27);
};

}  // namespace

// The supervisor is up in spite of the held bus: the banner within a
// second of power-on, no watchdog restart for two of its periods, the
// console answers, the host's window is served, and the parts of the held
// bus show as the board gives a missing part: no temperatures (" X"), a fan
// that reads 0 RPM logged once as a fan fault (8, 0); on the EEPROM's bus the
// log and the settings are not kept, so the host's supervision keeps its
// start values. (Plain runs of time: a run until a condition holds watches
// every step, and the held bus's time-outs would be polled read by read.)
TEST_P(HeldBusTest, ThroughPowerOnTheSupervisorStartsAndRunsWithoutTheBus) {
  const HeldBus& c = GetParam();
  hold(true);
  board.runFor(kSecond);
  ASSERT_FALSE(board.terminal().lines().empty()) << "no banner";
  EXPECT_EQ(board.terminal().lines().front().text, "SwVer KV8462 V1.27");
  board.runFor(14 * kSecond);
  EXPECT_EQ(board.restartCount(), 0);
  board.terminal().clearReceived();
  const auto version = serialtest::Exchange(board, "GetSwVer", 300 * kMilli);
  EXPECT_TRUE(HasLine(version, "SwVer KV8462 V1.27")) << Joined(version);

  RegisterWindowClient window(board);
  EXPECT_EQ(window.read(0, 23), DocumentedIdBlock());
  if (c.sensorBus) {
    // The used store's settings: mode 3, 200 s, the boot allowance counting.
    EXPECT_EQ(window.readByte(RegKernelTimeOut), 200);
    EXPECT_EQ(MainWatchDogActive, 3);
    const int32_t left = MainWatchDogKernelTimer;
    board.runFor(kSecond);
    EXPECT_GT(left, 0);
    EXPECT_LT(MainWatchDogKernelTimer, left);

    board.terminal().clearReceived();
    const auto report = serialtest::Exchange(board, "GetTemperature 1", 2500 * kMilli);
    EXPECT_TRUE(HasLine(report, "Temperature X X X X X X X X")) << Joined(report);
    int fanFaults = 0;
    for (const auto& e : storetest::EntriesOldestFirst(board.eeprom().contents())) {
      if (e.code == kFanFault) {
        ++fanFaults;
        EXPECT_EQ(e.value, 0);
      }
    }
    EXPECT_EQ(fanFaults, 1);
  } else {
    EXPECT_EQ(MainWatchDogActive, 0) << "the settings could not be read";
    board.terminal().clearReceived();
    const auto overTemp = serialtest::Exchange(board, "GetOverTempTime", 300 * kMilli);
    EXPECT_TRUE(HasLine(overTemp, "NoAck")) << Joined(overTemp);
    EXPECT_EQ(board.eeprom().contents(), store) << "nothing reached the held store";
    // Let go: the store is found as it was, not blank.
    hold(false);
    uint8_t r = 0xFF;
    board.callOnChip([&] { r = CheckLogEEPromEmpty(0); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(board.eeprom().contents(), store);
  }
}

// The host's service command 0x81 runs the start-up's set-up again while a
// part holds the bus: no watchdog restart, and the supervisor runs on.
TEST_P(HeldBusTest, AtTheHostsReInitialisationTheWatchdogStaysFed) {
  const HeldBus& c = GetParam();
  ASSERT_TRUE(serialtest::WaitForBanner(board));
  ASSERT_TRUE(boardtest::WaitUntilHostBusFree(board));
  hold(true);
  RegisterWindowClient window(board);
  window.unlock();
  window.write(RegServiceCommand, {0x81});
  board.runFor(15 * kSecond);
  EXPECT_EQ(EETriggerData & TrigServiceCommand, 0);
  EXPECT_EQ(board.restartCount(), 0);
  EXPECT_EQ(InitAllPrevDone, 1);
  // The host's supervision runs on with the store's mode (a held store's
  // line read as zeros would have switched it off).
  EXPECT_EQ(MainWatchDogActive, 3);
  board.terminal().clearReceived();
  const auto version = serialtest::Exchange(board, "GetSwVer", 300 * kMilli);
  EXPECT_TRUE(HasLine(version, "SwVer KV8462 V1.27")) << Joined(version);
  EXPECT_EQ(window.read(0, 23), DocumentedIdBlock());
  if (!c.sensorBus) {
    hold(false);
    board.runFor(kSecond);
    const storetest::Image after = board.eeprom().contents();
    // The store was not reformatted: its settings and its entry are there.
    EXPECT_EQ(after[EeWatchdogMode], store[EeWatchdogMode]);
    EXPECT_EQ(after[EeKernelTimeOut], store[EeKernelTimeOut]);
    const auto entries = storetest::EntriesOldestFirst(after);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().code, 40);
  }
}

INSTANTIATE_TEST_SUITE_P(StuckBus, HeldBusTest, ::testing::ValuesIn(kHeldBuses), CaseName);

// The EEPROM's data line held through the start's header check and let go
// while a format would be writing: the store, every slot of its log in use,
// stays as it was (a format judged from the zeros a held line reads would
// erase it from the byte where the line came free).
TEST(StuckBusStart, AStoreHeldDuringTheHeaderCheckIsNotReformatted) {
  boardtest::CheckedBoard board;
  storetest::Image store = storetest::UsedStore(1, 27);
  for (int slot = 0; slot < 40; ++slot) storetest::PutEntry(store, slot, 40, slot, 1, 1, 0, 0, slot);
  store[EeLogIndex] = 0;
  board.eeprom().setContents(store);
  board.eepromPins().setHoldingSda(true);
  board.powerOn();
  ASSERT_TRUE(boardtest::WaitUntilStarted(board, 300 * kMilli)) << "start-up waits nothing out on a held store";
  board.runFor(300 * kMilli - board.now());
  board.eepromPins().setHoldingSda(false);
  board.runFor(3 * kSecond);
  EXPECT_EQ(board.restartCount(), 0);
  EXPECT_EQ(board.eeprom().contents(), store);
}

// Every access on a bit-banged bus whose data line is held fails at its
// START: 1, a read's result 0 and its buffer untouched, nothing clocked
// (instead of zero bits that look acknowledged).
// Every access on a bit-banged bus whose data line is held fails at its
// START: 1, a read's result 0 and its buffer untouched, nothing clocked
// (instead of zero bits that look acknowledged).
TEST(StuckBusStart, EveryAccessOnAHeldDataLineFails) {
  boardtest::CheckedBoard board;
  ASSERT_TRUE(boardtest::WaitUntilHostBusFree(board));
  board.eepromPins().setHoldingSda(true);
  board.recordPin("PC0");
  const size_t clocksBefore = board.pinHistory("PC0").size();
  struct Access {
    const char* what;
    bool readsValue;
    std::function<uint8_t()> call;
  };
  uint16_t value = 0x1234;
  uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  const uint8_t data[2] = {1, 2};
  const Access accesses[] = {
      {"ReadI2CEE", true, [&] { return ReadI2CEE(kEepromBus, kEepromDevice, 0x00, 1u, &value); }},
      {"ReadI2CEE 2", true, [&] { return ReadI2CEE(kEepromBus, kEepromDevice, 0x06, 2u, &value); }},
      {"WriteI2CEE", false, [&] { return WriteI2CEE(kEepromBus, kEepromDevice, 0x04, 1u, 5u); }},
      {"ReadI2CEERange", false, [&] { return ReadI2CEERange(kEepromBus, kEepromDevice, 0x10, 4u, buffer); }},
      {"WriteI2CEERange", false, [&] { return WriteI2CEERange(kEepromBus, kEepromDevice, 0x10, 2u, data); }},
  };
  const storetest::Image before = board.eeprom().contents();
  for (const Access& a : accesses) {
    uint8_t r = 0;
    value = 0x1234;
    board.callOnChip([&] { r = a.call(); });
    EXPECT_EQ(r, 1) << a.what;
    if (a.readsValue) {
      EXPECT_EQ(value, 0) << a.what;
    }
  }
  for (uint8_t b : buffer) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(board.pinHistory("PC0").size(), clocksBefore) << "no clock on a held bus";
  board.eepromPins().setHoldingSda(false);
  EXPECT_EQ(board.eeprom().contents(), before);
  uint8_t r = 1;
  board.callOnChip([&] { r = ReadI2CEE(kEepromBus, kEepromDevice, EeVersionMinor, 1u, &value); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(value, 27) << "the bus works again once the part lets go";
}

// The header check's read not acknowledged at any of its address bytes
// (the device address, the memory address, the device address for reading
// after the repeated START), once: the store it could not read is left as
// it is, though the EEPROM answers the writes a format would make next.
TEST(StuckBusStart, AStoreWhoseHeaderCouldNotBeReadIsLeftAsItIs) {
  boardtest::CheckedBoard board;
  ASSERT_TRUE(boardtest::WaitUntilHostBusFree(board));
  const storetest::Image store = storetest::UsedStore(1, 27);
  for (int byte : {0, 1, 2}) {
    board.eeprom().setContents(store);
    board.eepromPins().failAckAt(byte, 1);
    uint8_t r = 0xFF;
    board.callOnChip([&] { r = CheckLogEEPromEmpty(0); });
    EXPECT_EQ(r, 1) << "byte " << byte;
    EXPECT_EQ(board.eeprom().contents(), store) << "byte " << byte;
  }
}
