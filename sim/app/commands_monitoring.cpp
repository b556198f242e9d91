// Console commands for the board's environment: physical quantities of the
// sensor-bus parts (temp, fan), raw register access to any I2C part on any
// bus (device), and the LEDs as they are lit now (leds).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "bus/i2c_pin_interface.h"
#include "console.h"
#include "devices/eeprom_24c02.h"
#include "devices/fan_controller.h"
#include "devices/hotswap_controller.h"
#include "devices/real_time_clock.h"
#include "devices/rgb_led.h"
#include "devices/sensor_device.h"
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

// temp 0x9A.1 82.5 | temp 0x98 71
bool Temp(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return false;
  const std::string& where = args[0];
  const size_t dot = where.find('.');
  long address = 0;
  if (!ParseNumber(where.substr(0, dot), 0, 0xFF, &address)) return false;
  if (dot == std::string::npos) {
    long celsius = 0;
    if (address != sim::FanController::kAddress8) {
      ctx.error() << "temp: " << Hex2(address)
                  << " is no fan controller; a monitor's channel is ADDRESS.CHANNEL (0x9A.1)\n";
      return true;
    }
    if (!ParseNumber(args[1], -128, 127, &celsius)) {
      ctx.error() << "temp: the fan controller reads whole degrees from -128 to 127\n";
      return true;
    }
    ctx.board.fanController().setTemperature(static_cast<int>(celsius));
    return true;
  }
  long channel = 0;
  double celsius = 0;
  if (address != 0x9A && address != 0x9C) {
    ctx.error() << "temp: the temperature monitors are 0x9A and 0x9C\n";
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
  ctx.board.tempMonitor(static_cast<uint8_t>(address)).setTemperature(static_cast<int>(channel), celsius);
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

// One part as the device command reaches it.
struct Part {
  std::string name;
  std::function<std::string()> dump;
  std::function<bool(uint8_t reg, const std::vector<uint8_t>& bytes)> set;
  std::function<void(bool present)> setPresent;
};

using sim::SensorDevice;

bool FindPart(sim::Board& board, const std::string& bus, uint8_t address, Part* part) {
  if (bus == "sensor") {
    sim::SensorDevice* d = board.sensorDevice(address);
    if (d == nullptr) return false;
    *part = {d->name(), [d] { return d->dump(); },
             [d](uint8_t reg, const std::vector<uint8_t>& bytes) { return d->setRegisters(reg, bytes); },
             [d](bool on) { d->setPresent(on); }};
    return true;
  }
  if (bus == "bus1" && address == sim::Eeprom24c02::kAddress8) {
    sim::Eeprom24c02& e = board.eeprom();
    *part = {"EEPROM 0xA0", [&e] { return SensorDevice::ByteTable([&e](int i) { return e.contents()[i]; }, 256); },
             [&e](uint8_t reg, const std::vector<uint8_t>& bytes) {
               if (reg + bytes.size() > 256) return false;
               for (size_t i = 0; i < bytes.size(); ++i) e.setByte(static_cast<uint8_t>(reg + i), bytes[i]);
               return true;
             },
             [&board](bool on) { board.eepromPins().setPresent(on); }};
    return true;
  }
  if (bus == "bus0" && address == sim::HotSwapController::kAddress8) {
    sim::HotSwapController& h = board.hotSwap();
    *part = {"hot-swap controller 0x88",
             [&h] { return SensorDevice::ByteTable([&h](int i) { return h.reg(static_cast<uint8_t>(i)); }, 0x50); },
             [&h](uint8_t reg, const std::vector<uint8_t>& bytes) {
               if (reg + bytes.size() > 0x50) return false;
               for (size_t i = 0; i < bytes.size(); ++i) h.setReg(static_cast<uint8_t>(reg + i), bytes[i]);
               return true;
             },
             [&board](bool on) { board.hotSwapPins().setPresent(on); }};
    return true;
  }
  if (bus == "i2c1" && address == sim::RealTimeClock::kAddress8) {
    sim::RealTimeClock& r = board.rtc();
    *part = {
        "real-time clock 0x64",
        [&r] { return SensorDevice::ByteTable([&r](int i) { return r.registerValue(static_cast<uint8_t>(i)); }, 16); },
        [&r](uint8_t reg, const std::vector<uint8_t>& bytes) {
          if (reg + bytes.size() > 16) return false;
          for (size_t i = 0; i < bytes.size(); ++i) r.setRawRegister(static_cast<uint8_t>(reg + i), bytes[i]);
          return true;
        },
        [&r](bool on) { r.setPresent(on); }};
    return true;
  }
  return false;
}

// device BUS ADDRESS [set REGISTER BYTE... | absent | present]
bool Device(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string& bus = args[0];
  if (bus != "sensor" && bus != "bus0" && bus != "bus1" && bus != "i2c1") {
    ctx.error() << "device: BUS is one of sensor, bus0, bus1, i2c1\n";
    return true;
  }
  long address = 0;
  if (!ParseNumber(args[1], 0, 0xFF, &address)) return false;
  Part part;
  if (!FindPart(ctx.board, bus, static_cast<uint8_t>(address), &part)) {
    ctx.error() << "device: no part at " << Hex2(address) << " on " << bus << "\n";
    return true;
  }
  if (args.size() == 2) {
    ctx.out << part.name << "\n" << part.dump();
    return true;
  }
  const std::string& action = args[2];
  if ((action == "absent" || action == "present") && args.size() == 3) {
    part.setPresent(action == "present");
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
  if (!part.set(static_cast<uint8_t>(reg), bytes)) {
    ctx.error() << "device: " << part.name << " has no registers " << Hex2(reg) << " to "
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
    "device", "device sensor|bus0|bus1|i2c1 ADDRESS [set REGISTER BYTE... | absent | present]",
    "a part's registers; raw bytes it returns from REGISTER on; takes it off or back on its bus", Device);
const ConsoleCommandRegistration kLeds("leds", "leds", "LD13, LD14 and the RGB LED's colour now", Leds);

}  // namespace
}  // namespace simapp
