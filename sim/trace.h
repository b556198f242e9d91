// Pin traces as VCD files (1 ns timescale, times in board time), for GTKWave,
// PulseView and sigrok-cli. Each pin gets a flat signal name such as
// PC0_SCL1; groups name the usual sets: bus0 (hot-swap bus), bus1 (EEPROM
// bus), spi, host-reset, leds, pulse, i2c1, i2c2, serial. Roles and groups
// come from the board's wiring table (wiring.h). The serial port's pins
// (PA9 TX, PA10 RX) are drawn from the frames on the wire, which the USART
// model times without moving the pins; decode them with a compression
// longer than a frame (sigrok-cli -I vcd:compress=1000000). The host's I2C
// bus pins (PB6 SCL, PB7 SDA) are drawn from the I2C model's conditions and
// bit slots (I2c::onWire), as the bus is modelled byte by byte.
//
// Beside the pins a trace records board values as VCD real variables,
// sampled every 10 ms of board time and written when they change: each
// temperature channel (temp_9A_1 .. temp_9C_4 in degrees Celsius, temp_98
// the fan controller's own sensor), the fan's duty (fan_duty, 0-255) and
// speed (fan_rpm), and the RGB LED's three brightnesses (rgb_red,
// rgb_green, rgb_blue, 0-255). The group `values` names all of them.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "wiring.h"

namespace sim {

// "PC0" -> "PC0_SCL1"; pins without a role keep their plain name.
std::string TraceSignalName(const PinId& pin);
// Pin names and group names to pins, in order, without repeats. False with a
// message for an unknown name.
bool ExpandTracePins(const std::vector<std::string>& names, std::vector<PinId>* pins, std::string* error);
// The group names, for help texts.
std::string TraceGroupNames();

// A board value a trace records as a real variable.
struct TraceValue {
  std::string name;
  std::function<double(Board&)> read;
};
// Pin names, group names and value names (or the group `values`) to pins
// and values, in order, without repeats. False with a message for an
// unknown name or when nothing is named.
bool ExpandTraceSignals(const std::vector<std::string>& names, std::vector<PinId>* pins,
                        std::vector<TraceValue>* values, std::string* error);

class VcdTrace {
 public:
  // Starts recording the pins into `path` at the board's current time.
  // Throws std::runtime_error when the file cannot be written.
  VcdTrace(Board& board, const std::string& path, const std::vector<PinId>& pins,
           const std::vector<TraceValue>& values = {});
  ~VcdTrace();
  VcdTrace(const VcdTrace&) = delete;
  VcdTrace& operator=(const VcdTrace&) = delete;

  // Ends the file; later changes are not recorded. False with the reason
  // when the file could not be written whole (a full file system): what
  // it holds is not the trace.
  bool stop(std::string* error = nullptr);
  bool active() const;
  const std::string& path() const { return path_; }
  uint64_t changes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace sim
