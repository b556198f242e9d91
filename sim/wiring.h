// The board description, as a board file would say it: which pin of the
// chip is used for what (kWiring), the buses (kBuses) and the parts on them
// and on the pins (kParts). The board builds itself from these rows; the
// tracer (signal names, groups), the console (device, status) and board-sim
// (LED names) read them.
//
// kWiring has one row per used pin: the pin, its role (the signal name on
// the board, also the trace's signal suffix), the part or connector at the
// other end, the trace group it belongs to, and whether the line is held
// high while nothing drives it: a pull-up resistor, or an LED from the
// supply (a pin the chip does not drive carries no current through its
// diode, so it rests high and the LED is dark, as in the bootloader). Rows
// are in trace group order, and inside a group in recording order.
#pragma once
#include <cstdint>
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

// ---- buses

enum class BusKind {
  Peripheral,  // one of the chip's I2C peripherals, reached in alternate function 1
  Pins,        // bit-banged by the firmware on two general-purpose pins
};

struct BusRow {
  const char* name;     // "i2c2": what parts' rows name, also the trace group
  const char* console;  // its name in the device command ("sensor")
  int consoleOrder;     // the device command lists the buses in this order
  BusKind kind;
  const char* scl;  // roles of its pins in kWiring
  const char* sda;
  const char* title;  // "bit-banged bus 0": heads its protocol checks
  // Whether its parts lose power with the board's switch: the bus
  // interfaces forget a transaction when the power goes, not only when it
  // comes back (the hot-swap controller is powered ahead of the switch).
  bool offWithBoard;
  // The status block's line: heading, what comes before the parts, whether
  // addresses are shown in 7-bit form, and what follows them (empty: each
  // part says "(8-bit)" itself).
  const char* statusHeading;
  const char* statusLead;
  bool sevenBitStatus;
  const char* statusTail;
};

// In the order the status block lists them.
inline constexpr BusRow kBuses[] = {
    {"i2c1", "i2c1", 3, BusKind::Peripheral, "I2C1_SCL", "I2C1_SDA", "I2C1", false, "i2c1 host", "window 0x28, ", true,
     " (7-bit addresses)"},
    {"i2c2", "sensor", 0, BusKind::Peripheral, "I2C2_SCL", "I2C2_SDA", "I2C2", false, "i2c2 sensor", "", false,
     " (8-bit addresses)"},
    {"bus0", "bus0", 1, BusKind::Pins, "SCL0", "SDA0", "bit-banged bus 0", false, "bus0", "", false, ""},
    {"bus1", "bus1", 2, BusKind::Pins, "SCL1", "SDA1", "bit-banged bus 1", true, "bus1", "", false, ""},
};

// The row of a bus by its name ("i2c2"); nullptr for a name no row has.
inline const BusRow* FindBus(const std::string& name) {
  for (const BusRow& b : kBuses) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

// ---- parts

// Parts wired to pins only name this as their bus.
inline constexpr const char* kOnPins = "pins";
// The address of a part that answers at none (a master, a part on pins).
inline constexpr uint8_t kNoAddress = 0;

// Its texts are literals: the board keeps the row, not copies of them.
struct PartRow {
  const char* role;     // the board's name for the part ("fan")
  const char* type;     // the model that plays it, by its registered type name
  const char* bus;      // a kBuses name, or kOnPins
  uint8_t address8;     // where it answers on its bus (8-bit form), or kNoAddress
  const char* pins[4];  // roles in kWiring of the pins it is wired to itself
  // The status block names the part so before its address ("clock"), and
  // status --json keys it as ROLE_ADDRESS; nullptr: the address alone.
  const char* statusLabel = nullptr;
  // What its type makes of it: the configuration byte a temperature
  // monitor expects from the firmware's set-up.
  uint8_t setting = 0;
};

// In the order the board builds them, lists their checks and resets them
// at power-on.
inline constexpr PartRow kParts[] = {
    {"terminal", "serial-terminal", kOnPins, kNoAddress, {"USART1_TX", "USART1_RX"}},
    {"host", "host-processor", "i2c1", kNoAddress, {}},
    {"host-reset", "host-reset-lines", kOnPins, kNoAddress, {"HOST_RESET", "HOST_RESET_STATE"}},
    {"eeprom", "eeprom-24c02", "bus1", 0xA0, {}, "EEPROM"},
    {"hotswap", "hot-swap-controller", "bus0", 0x88, {}, "hot-swap controller"},
    {"host-debug", "host-debug-link", kOnPins, kNoAddress, {"SPI_CS", "SPI_CLK", "SPI_MOSI", "SPI_MISO"}},
    {"clock", "real-time-clock", "i2c1", 0x64, {"PULSE_1HZ"}, "clock"},
    {"temp0", "temp-monitor", "i2c2", 0x9A, {}, nullptr, 0x18},
    {"temp1", "temp-monitor", "i2c2", 0x9C, {}, nullptr, 0x1F},
    {"fan", "fan-controller", "i2c2", 0x98, {}},
    {"power0", "power-monitor", "i2c2", 0x80, {}},
    {"power1", "power-monitor", "i2c2", 0x82, {}},
    {"power2", "power-monitor", "i2c2", 0x88, {}},
    {"rgb", "rgb-led", kOnPins, kNoAddress, {"RGB_RED", "RGB_GREEN", "RGB_BLUE"}},
};

}  // namespace sim
