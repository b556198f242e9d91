// The board's wiring table against the firmware's pin map: every pin the
// firmware names sits where the simulated board wires its part, with the
// board's pull-up where the table says one is fitted; and the board's parts
// against the firmware's device addresses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "board_fixture.h"
#include "core/stm32f0xx_hal_msp.h"
#include "hal.h"
#include "hostif/I2CRegisterMap.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/PowerSens.h"
#include "monitoring/RealTimeClock.h"
#include "monitoring/TempSens.h"
#include "register_window.h"
#include "store/I2CBB.h"
#include "supervision/SPIBB.h"
#include "wiring.h"

namespace {

char PortLetter(GPIO_TypeDef* port) {
  if (port == GPIOA) return 'A';
  if (port == GPIOB) return 'B';
  if (port == GPIOC) return 'C';
  if (port == GPIOD) return 'D';
  if (port == GPIOF) return 'F';
  return '?';
}

int PinNumber(uint16_t mask) {
  for (int n = 0; n < 16; ++n) {
    if (mask == (1u << n)) return n;
  }
  return -1;
}

TEST(Wiring, FirmwarePinMapMatchesTheBoardsTable) {
  struct Case {
    const char* role;
    GPIO_TypeDef* port;
    uint16_t pin;
  };
  const Case cases[] = {
      {"SCL0", GpioPort[kHotSwapBus], SclPin[kHotSwapBus]},
      {"SDA0", GpioPort[kHotSwapBus], SdaPin[kHotSwapBus]},
      {"SCL1", GpioPort[kEepromBus], SclPin[kEepromBus]},
      {"SDA1", GpioPort[kEepromBus], SdaPin[kEepromBus]},
      {"HOST_RESET_STATE", HOST_RESET_STATE_PORT, HOST_RESET_STATE_PIN},
      {"HOST_RESET", HOST_RESET_PORT, HOST_RESET_PIN},
      {"SPI_CS", SpiCSPort[0], SpiCSPin[0]},
      {"SPI_CLK", SpiPort[0], SpiClkPin[0]},
      {"SPI_MOSI", SpiPort[0], SpiMosiPin[0]},
      {"SPI_MISO", SpiPort[0], SpiMisoPin[0]},
      {"PULSE_1HZ", CLOCK_PULSE_PORT, CLOCK_PULSE_PIN},
      {"COLOUR_RELEASE", COLOUR_RELEASE_PORT, COLOUR_RELEASE_PIN},
      {"LD13", LD13_PORT, LD13_PIN},
      {"LD14", LD14_PORT, LD14_PIN},
  };
  for (const Case& c : cases) {
    const sim::PinId wired = sim::PinFor(c.role);
    EXPECT_EQ(PortLetter(c.port), wired.port) << c.role;
    EXPECT_EQ(PinNumber(c.pin), wired.pin) << c.role;
  }
  EXPECT_THROW(sim::PinFor("NO_SUCH_ROLE"), std::logic_error);
}

TEST_F(BoardTest, PullUpsAsTheTableSays) {
  // Before power-on every pin floats but for the board's pull-ups.
  for (const sim::Wire& w : sim::kWiring) {
    if (w.pullUp) {
      EXPECT_TRUE(board->port(w.port).level(w.pin)) << w.role;
    }
  }
  EXPECT_FALSE(board->port('C').level(3)) << "a pin without a pull-up reads low";
}

// I2C1 reaches the host's bus only through the pins the table routes it to,
// in their alternate function: with PB7 switched to an input the window
// does not answer, and answers again once the pin is back.
TEST_F(HostWindowTest, HostBusReachesI2c1OnlyThroughItsRoutedPins) {
  sim::HostWindowClient client(board->host());
  ASSERT_TRUE(client.read(RegResetCause, 1).ok());
  const sim::PinId sda = sim::PinFor("I2C1_SDA");
  ASSERT_EQ(sda.port, 'B');
  uint32_t moder = 0;
  board->callOnChip([&] {
    moder = GPIOB->MODER;
    GPIOB->MODER = moder & ~(3u << (2 * sda.pin));
  });
  EXPECT_EQ(client.read(RegResetCause, 1).status, -ENXIO);
  board->callOnChip([&] { GPIOB->MODER = moder; });
  EXPECT_TRUE(client.read(RegResetCause, 1).ok());
}

// The bit-banged bus the firmware numbers so, by its row's name.
std::string PinBusName(int number) { return "bus" + std::to_string(number); }

const sim::PartRow* RowAt(const std::string& bus, uint8_t address8) {
  for (const sim::PartRow& row : sim::kParts) {
    if (row.address8 == address8 && bus == row.bus) return &row;
  }
  return nullptr;
}

const sim::PartRow& RowOf(const std::string& role) {
  for (const sim::PartRow& row : sim::kParts) {
    if (role == row.role) return row;
  }
  throw std::logic_error("no row " + role);
}

}  // namespace

// The board's description against the firmware's own constants: every part
// the firmware addresses sits on the bus and at the address where a row of
// the right type puts it, no row puts a part where the firmware addresses
// none, and the pins of the parts and buses are the firmware's.
TEST(BoardRows, EveryPartTheFirmwareAddressesHasItsRowAndNoOther) {
  struct Case {
    const char* type;
    std::string bus;
    uint8_t address8;
  };
  const Case cases[] = {
      {"temp-monitor", "i2c2", kTempMonitorA},
      {"temp-monitor", "i2c2", kTempMonitorB},
      {"fan-controller", "i2c2", kFanCtrlDevice},
      {"power-monitor", "i2c2", PowerSensorAddress[0]},
      {"power-monitor", "i2c2", PowerSensorAddress[1]},
      {"power-monitor", "i2c2", PowerSensorAddress[2]},
      {"real-time-clock", "i2c1", kRtcDevice},
      {"eeprom-24c02", PinBusName(kEepromBus), kEepromDevice},
      {"hot-swap-controller", PinBusName(kHotSwapBus), kHotSwapDevice},
  };
  std::set<std::pair<std::string, uint8_t>> addressed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus + " " + std::to_string(c.address8));
    addressed.insert({c.bus, c.address8});
    const sim::PartRow* row = RowAt(c.bus, c.address8);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->type, c.type);
  }
  for (const sim::PartRow& row : sim::kParts) {
    if (row.address8 == sim::kNoAddress) continue;
    EXPECT_EQ(addressed.count({row.bus, row.address8}), 1u) << row.role << ": the firmware addresses nothing there";
  }
  // The supervisor itself answers on the host's bus at its window: no part
  // may sit there, and the status line names it in 7-bit form.
  EXPECT_EQ(RowAt("i2c1", kHostSlaveAddress), nullptr);
  char window[32];
  std::snprintf(window, sizeof window, "window 0x%02X, ", kHostSlaveAddress7);
  EXPECT_STREQ(sim::FindBus("i2c1")->statusLead, window);
}

TEST(BoardRows, PartsAndBusesAreWiredToTheFirmwaresPins) {
  struct Case {
    const char* what;
    const char* role;  // a kWiring role the description names
    GPIO_TypeDef* port;
    uint16_t pin;
  };
  const sim::BusRow& hotSwapBus = *sim::FindBus(PinBusName(kHotSwapBus));
  const sim::BusRow& eepromBus = *sim::FindBus(PinBusName(kEepromBus));
  const sim::PartRow& reset = RowOf("host-reset");
  const sim::PartRow& debug = RowOf("host-debug");
  const Case cases[] = {
      {"host reset input", reset.pins[0], HOST_RESET_PORT, HOST_RESET_PIN},
      {"host reset-state output", reset.pins[1], HOST_RESET_STATE_PORT, HOST_RESET_STATE_PIN},
      {"debug link chip select", debug.pins[0], SpiCSPort[0], SpiCSPin[0]},
      {"debug link clock", debug.pins[1], SpiPort[0], SpiClkPin[0]},
      {"debug link data to the host", debug.pins[2], SpiPort[0], SpiMosiPin[0]},
      {"debug link data from the host", debug.pins[3], SpiPort[0], SpiMisoPin[0]},
      {"clock's 1 Hz output", RowOf("clock").pins[0], CLOCK_PULSE_PORT, CLOCK_PULSE_PIN},
      {"hot-swap bus clock", hotSwapBus.scl, GpioPort[kHotSwapBus], SclPin[kHotSwapBus]},
      {"hot-swap bus data", hotSwapBus.sda, GpioPort[kHotSwapBus], SdaPin[kHotSwapBus]},
      {"EEPROM bus clock", eepromBus.scl, GpioPort[kEepromBus], SclPin[kEepromBus]},
      {"EEPROM bus data", eepromBus.sda, GpioPort[kEepromBus], SdaPin[kEepromBus]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.role, nullptr);
    const sim::PinId wired = sim::PinFor(c.role);
    EXPECT_EQ(wired.port, PortLetter(c.port));
    EXPECT_EQ(wired.pin, PinNumber(c.pin));
  }
}
