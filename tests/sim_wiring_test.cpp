// The board's wiring table against the firmware's pin map: every pin the
// firmware names sits where the simulated board wires its part, with the
// board's pull-up where the table says one is fitted.
#include <gtest/gtest.h>

#include <cerrno>

#include "board_fixture.h"
#include "core/stm32f0xx_hal_msp.h"
#include "hal.h"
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

}  // namespace
