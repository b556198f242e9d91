// Console commands for the board's environment: physical quantities of the
// sensor-bus parts (temp, fan), raw register access to any I2C part on any
// bus (device), and the LEDs as they are lit now (leds).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "devices/board_part.h"
#include "devices/fan_controller.h"
#include "devices/rgb_led.h"
#include "devices/temp_monitor.h"
#include "wiring.h"

namespace simapp {
namespace {

// A whole number in C syntax (0x1F, 31), all of the text, within [lo, hi].
bool ParseNumber(const std::string& text, long lo, long hi, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseReal(const std::string& text, double lo, double hi, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string Hex2(long v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02lX", v);
  return b;
}

// The temperature monitors on the sensor bus, as a text: "0x9A and 0x9C".
std::string TempMonitors(sim::Board& board) {
  std::vector<std::string> found;
  for (const sim::Board::PlacedPart& p : board.parts()) {
    if (dynamic_cast<const sim::TempMonitor*>(p.part.get()) != nullptr &&
        p.row.bus == std::string(sim::Board::kSensorBus)) {
      found.push_back(Hex2(p.row.address8));
    }
  }
  std::string text;
  for (size_t i = 0; i < found.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + found[i];
  }
  return text;
}

// temp 0x9A.1 82.5 | temp 0x98 71
bool Temp(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return false;
  const std::string& where = args[0];
  const size_t dot = where.find('.');
  long address = 0;
  if (!ParseNumber(where.substr(0, dot), 0, 0xFF, &address)) return false;
  if (dot == std::string::npos) {
    long celsius = 0;
    auto* fan =
        dynamic_cast<sim::FanController*>(ctx.board.part(sim::Board::kSensorBus, static_cast<uint8_t>(address)));
    if (fan == nullptr) {
      ctx.error() << "temp: " << Hex2(address)
                  << " is no fan controller; a monitor's channel is ADDRESS.CHANNEL (0x9A.1)\n";
      return true;
    }
    if (!ParseNumber(args[1], -128, 127, &celsius)) {
      ctx.error() << "temp: the fan controller reads whole degrees from -128 to 127\n";
      return true;
    }
    fan->setTemperature(static_cast<int>(celsius));
    return true;
  }
  long channel = 0;
  double celsius = 0;
  auto* monitor =
      dynamic_cast<sim::TempMonitor*>(ctx.board.part(sim::Board::kSensorBus, static_cast<uint8_t>(address)));
  if (monitor == nullptr) {
    ctx.error() << "temp: the temperature monitors are " << TempMonitors(ctx.board) << "\n";
    return true;
  }
  if (!ParseNumber(where.substr(dot + 1), 1, 4, &channel)) {
    ctx.error() << "temp: channels are 1 to 4\n";
    return true;
  }
  if (!ParseReal(args[1], -273.15, 1000.0, &celsius)) {
    ctx.error() << "temp: a temperature in degrees Celsius from -273.15 to 1000\n";
    return true;
  }
  monitor->setTemperature(static_cast<int>(channel), celsius);
  return true;
}

// fan full-speed RPM | fan lag SECONDS | fan stall | fan run
bool Fan(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::FanController& fan = ctx.board.fanController();
  if (args.size() == 1 && args[0] == "stall") {
    fan.setStalled(true);
  } else if (args.size() == 1 && args[0] == "run") {
    fan.setStalled(false);
  } else if (args.size() == 2 && args[0] == "full-speed") {
    double rpm = 0;
    if (!ParseReal(args[1], 0, 100000, &rpm)) {
      ctx.error() << "fan: a full speed from 0 to 100000 RPM\n";
      return true;
    }
    fan.setFullSpeed(rpm);
  } else if (args.size() == 2 && args[0] == "lag") {
    double seconds = 0;
    if (!ParseReal(args[1], 0, 3600, &seconds)) {
      ctx.error() << "fan: a lag from 0 to 3600 s\n";
      return true;
    }
    fan.setLag(static_cast<sim::Nanos>(seconds * 1e9));
  } else if (args.empty()) {
    ctx.out << fan.dump();
  } else {
    return false;
  }
  return true;
}

// The bus the device command names so ("sensor": i2c2); nullptr: none.
const sim::BusRow* ConsoleBus(const std::string& name) {
  for (const sim::BusRow& b : sim::kBuses) {
    if (name == b.console) return &b;
  }
  return nullptr;
}

// The buses' console names in the command's order, separated by `sep`.
std::string ConsoleBuses(const char* sep) {
  std::vector<const sim::BusRow*> buses;
  for (const sim::BusRow& b : sim::kBuses) buses.push_back(&b);
  std::sort(buses.begin(), buses.end(),
            [](const sim::BusRow* a, const sim::BusRow* b) { return a->consoleOrder < b->consoleOrder; });
  std::string list;
  for (const sim::BusRow* b : buses) list += (list.empty() ? "" : sep) + std::string(b->console);
  return list;
}

// device BUS ADDRESS [set REGISTER BYTE... | absent | present]
bool Device(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const sim::BusRow* bus = ConsoleBus(args[0]);
  if (bus == nullptr) {
    ctx.error() << "device: BUS is one of " << ConsoleBuses(", ") << "\n";
    return true;
  }
  long address = 0;
  if (!ParseNumber(args[1], 0, 0xFF, &address)) return false;
  sim::BoardPart* part = ctx.board.part(bus->name, static_cast<uint8_t>(address));
  if (part == nullptr) {
    ctx.error() << "device: no part at " << Hex2(address) << " on " << bus->console << "\n";
    return true;
  }
  if (args.size() == 2) {
    ctx.out << part->name() << "\n" << part->dump();
    return true;
  }
  const std::string& action = args[2];
  if ((action == "absent" || action == "present") && args.size() == 3) {
    part->setPresent(action == "present");
    return true;
  }
  if (action != "set" || args.size() < 5) return false;
  long reg = 0;
  if (!ParseNumber(args[3], 0, 0xFF, &reg)) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 4; i < args.size(); ++i) {
    long v = 0;
    if (!ParseNumber(args[i], 0, 0xFF, &v)) {
      ctx.error() << "device: bytes are 0 to 0xFF: " << args[i] << "\n";
      return true;
    }
    bytes.push_back(static_cast<uint8_t>(v));
  }
  if (!part->setRegisters(static_cast<uint8_t>(reg), bytes)) {
    ctx.error() << "device: " << part->name() << " has no registers " << Hex2(reg) << " to "
                << Hex2(reg + static_cast<long>(bytes.size()) - 1) << " for these bytes\n";
  }
  return true;
}

std::string LedState(sim::Board& board, const char* role) {
  const sim::PinId pin = sim::PinFor(role);
  return board.port(pin.port).level(pin.pin) ? "dark" : "lit";
}

bool Leds(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return false;
  char rgb[32];
  const uint32_t c = ctx.board.rgbLed().color();
  if (c == 0) std::snprintf(rgb, sizeof rgb, "off");
  else std::snprintf(rgb, sizeof rgb, "0x%06X", c);
  ctx.out << "LD13 " << LedState(ctx.board, "LD13") << "\nLD14 " << LedState(ctx.board, "LD14") << "\nRGB " << rgb
          << "\n";
  return true;
}

const ConsoleCommandRegistration kTemp(
    "temp", "temp 0x9A.CHANNEL|0x9C.CHANNEL|0x98 CELSIUS",
    "sets a temperature: a monitor's channel 1-4, or the fan controller's own sensor", Temp);
const ConsoleCommandRegistration kFan("fan", "fan [full-speed RPM | lag SECONDS | stall | run]",
                                      "the fan: its speed at full duty, its lag, blocked or free; alone: its state",
                                      Fan);
const ConsoleCommandRegistration kDevice(
    "device", "device " + ConsoleBuses("|") + " ADDRESS [set REGISTER BYTE... | absent | present]",
    "a part's registers; raw bytes it returns from REGISTER on; takes it off or back on its bus", Device);
const ConsoleCommandRegistration kLeds("leds", "leds", "LD13, LD14 and the RGB LED's colour now", Leds);

}  // namespace
}  // namespace simapp
