// The board's wiring table: which pin of the chip is used for what, as a
// board file would say it. One row per used pin: the pin, its role (the
// signal name on the board, also the trace's signal suffix), the part or
// connector at the other end, the trace group it belongs to, and whether the
// line is held high while nothing drives it: a pull-up resistor, or an LED
// from the supply (a pin the chip does not drive carries no current through
// its diode, so it rests high and the LED is dark, as in the bootloader).
// The board (pull-ups, where parts hook in), the tracer (signal names,
// groups) and board-sim (LED names) all read it.
//
// Rows are in trace group order, and inside a group in recording order.
#pragma once
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

struct PinId {
  char port;
  int pin;
  static PinId parse(const std::string& name);  // "PC7"
  std::string name() const;
};

struct Wire {
  char port;
  int pin;
  const char* role;
  const char* device;
  const char* group;  // nullptr: in no trace group
  bool pullUp;
  PinId id() const { return PinId{port, pin}; }
};

inline constexpr Wire kWiring[] = {
    {'C', 11, "SCL0", "hot-swap controller 0x88 (bit-banged bus 0)", "bus0", true},
    {'C', 12, "SDA0", "hot-swap controller 0x88 (bit-banged bus 0)", "bus0", true},
    {'C', 0, "SCL1", "EEPROM 0xA0 (bit-banged bus 1)", "bus1", true},
    {'C', 1, "SDA1", "EEPROM 0xA0 (bit-banged bus 1)", "bus1", true},
    {'A', 15, "SPI_CS", "host processor SPI", "spi", true},
    {'B', 3, "SPI_CLK", "host processor SPI", "spi", false},
    {'B', 4, "SPI_MISO", "host processor SPI", "spi", true},  // reads high while the host does not answer
    {'B', 5, "SPI_MOSI", "host processor SPI", "spi", false},
    {'C', 6, "HOST_RESET_STATE", "host processor", "host-reset", true},
    {'C', 7, "HOST_RESET", "host processor", "host-reset", true},
    {'C', 9, "LD13", "LED LD13 (lit low)", "leds", true},
    {'B', 9, "LD14", "LED LD14 (lit low)", "leds", true},
    {'A', 1, "RGB_RED", "RGB LED", "leds", true},
    {'A', 2, "RGB_GREEN", "RGB LED", "leds", true},
    {'A', 3, "RGB_BLUE", "RGB LED", "leds", true},
    {'F', 4, "PULSE_1HZ", "real-time clock 1 Hz pulse", "pulse", false},
    {'B', 6, "I2C1_SCL", "host's I2C bus (I2C1): host processor, real-time clock 0x64", "i2c1", true},
    {'B', 7, "I2C1_SDA", "host's I2C bus (I2C1): host processor, real-time clock 0x64", "i2c1", true},
    {'B', 10, "I2C2_SCL", "sensor bus (I2C2)", "i2c2", true},
    {'B', 11, "I2C2_SDA", "sensor bus (I2C2)", "i2c2", true},
    {'A', 9, "USART1_TX", "service terminal", "serial", false},
    {'A', 10, "USART1_RX", "service terminal", "serial", false},
    {'C', 2, "COLOUR_RELEASE", "colour release input", nullptr, false},
};

// The row of a role ("SCL1"); throws std::logic_error for a role not wired.
inline const Wire& WireFor(const char* role) {
  for (const Wire& w : kWiring) {
    if (std::strcmp(w.role, role) == 0) return w;
  }
  throw std::logic_error(std::string("no pin wired as ") + role);
}
inline PinId PinFor(const char* role) { return WireFor(role).id(); }

}  // namespace sim
