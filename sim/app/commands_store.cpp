// Console commands for the store and its neighbours: the EEPROM image, the
// real-time clock and its 1 Hz pulse, and pin traces.
#include "commands_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console.h"
#include "devices/eeprom_24c02.h"
#include "devices/real_time_clock.h"
#include "eeprom_log.h"
#include "state_file.h"
#include "trace.h"

namespace simapp {

bool MakeDirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      const std::string part = dir.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

namespace {

const char* const kEepromKind = "EEPROM image";
constexpr size_t kEepromSize = sizeof(sim::Eeprom24c02::Image);

bool& SaveFailed() {
  static bool failed = false;
  return failed;
}

void Dump(std::ostream& out, const sim::Eeprom24c02::Image& image) {
  char b[8];
  out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  for (int row = 0; row < 256; row += 16) {
    std::snprintf(b, sizeof b, "%02x: ", row);
    out << b;
    for (int i = 0; i < 16; ++i) {
      std::snprintf(b, sizeof b, "%02x%s", image[row + i], i == 15 ? "\n" : " ");
      out << b;
    }
  }
}

// eeprom log [--json] [FILE]: the decoder on the board's EEPROM now, or on
// a file (an image, or a captured DumpI2CEEProm or ShowLogEntries reply).
bool LogCommand(ConsoleContext& ctx, std::vector<std::string> args) {
  const bool json = !args.empty() && args[0] == "--json";
  if (json) args.erase(args.begin());
  if (args.size() > 1) return false;
  eeprom_log::Input input;
  if (args.empty()) {
    const auto& contents = ctx.board.eeprom().contents();
    std::copy(contents.begin(), contents.end(), input.bytes);
    std::fill(std::begin(input.known), std::end(input.known), true);
  } else {
    std::string data, error;
    if (!eeprom_log::ReadFile(args[0], &data, &error)) {
      ctx.error() << "eeprom: " << error << "\n";
      return true;
    }
    if (!eeprom_log::ReadInput(data, &input, &error)) {
      ctx.error() << "eeprom: " << args[0] << ": " << error << "\n";
      return true;
    }
  }
  const eeprom_log::Report report = eeprom_log::Decode(input);
  ctx.out << (json ? eeprom_log::Json(report) : eeprom_log::Text(report));
  return true;
}

bool EepromCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::Eeprom24c02& ee = ctx.board.eeprom();
  if (!args.empty() && args[0] == "log") return LogCommand(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
  if (args.size() == 1 && args[0] == "dump") {
    Dump(ctx.out, ee.contents());
    return true;
  }
  if (args.size() == 1 && args[0] == "blank") {
    ee.blank();
    ctx.out << "eeprom: all 256 bytes 0xff\n";
    return true;
  }
  if (args.size() == 2 && args[0] == "load") {
    std::vector<uint8_t> image;
    bool exists = false;
    std::string error;
    if (!StateFile::read(args[1], kEepromKind, kEepromSize, &image, &exists, &error) || !exists) {
      ctx.error() << "eeprom: " << (exists ? error : "cannot read " + args[1] + ": " + std::strerror(ENOENT)) << "\n";
      return true;
    }
    sim::Eeprom24c02::Image contents;
    std::copy(image.begin(), image.end(), contents.begin());
    ee.setContents(contents);
    ctx.out << "eeprom: loaded " << args[1] << "\n";
    return true;
  }
  if (args.size() == 2 && args[0] == "save") {
    std::string error;
    const auto& contents = ee.contents();
    if (!StateFile::write(args[1], std::vector<uint8_t>(contents.begin(), contents.end()), &error)) {
      ctx.error() << "eeprom: " << error << "\n";
    } else {
      ctx.out << "eeprom: saved " << args[1] << "\n";
    }
    return true;
  }
  return false;
}

bool RtcCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::RealTimeClock& rtc = ctx.board.rtc();
  if (args.size() == 3 && args[0] == "set") {
    sim::CalendarTime t;
    if (!sim::CalendarTime::parse(args[1] + " " + args[2], &t)) {
      ctx.error() << "rtc: not a time (YYYY-MM-DD HH:MM:SS, years 2000-2099): " << args[1] << " " << args[2] << "\n";
      return true;
    }
    rtc.setTime(t);
    ctx.out << "rtc: " << rtc.time().text() << "\n";
    return true;
  }
  if (args.size() == 1 && args[0] == "absent") {
    rtc.setPresent(false);
    ctx.out << "rtc: absent (no acknowledge)\n";
    return true;
  }
  if (args.size() == 1 && args[0] == "present") {
    rtc.setPresent(true);
    ctx.out << "rtc: present, " << rtc.time().text() << "\n";
    return true;
  }
  if (args.empty()) {
    ctx.out << "rtc: " << rtc.time().text() << (rtc.present() ? "" : " (absent)") << ", pulse "
            << (rtc.pulseEnabled() ? "on" : "off") << "\n";
    return true;
  }
  return false;
}

bool PulseCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return false;
  ctx.board.rtc().setPulseEnabled(args[0] == "on");
  ctx.out << "pulse: " << args[0] << "\n";
  return true;
}

std::unique_ptr<sim::VcdTrace>& ActiveTrace() {
  static std::unique_ptr<sim::VcdTrace> trace;
  return trace;
}

bool TraceCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  auto& trace = ActiveTrace();
  if (args.size() == 1 && args[0] == "stop") {
    if (!trace) {
      ctx.error() << "trace: none running\n";
      return true;
    }
    std::string error;
    if (!trace->stop(&error)) ctx.error() << "trace: " << error << "\n";
    else ctx.out << "trace: " << trace->path() << " closed, " << trace->changes() << " changes\n";
    trace.reset();
    return true;
  }
  if (args.size() >= 3 && args[0] == "start") {
    std::vector<sim::PinId> pins;
    std::vector<sim::TraceValue> values;
    std::string error;
    if (!sim::ExpandTraceSignals(std::vector<std::string>(args.begin() + 2, args.end()), &pins, &values, &error)) {
      ctx.error() << "trace: " << error << "\n";
      return true;
    }
    // The trace running is ended first; a write error of it is told, and
    // the new one starts all the same.
    std::string stopError;
    if (trace && !trace->stop(&stopError)) ctx.error() << "trace: " << stopError << "\n";
    try {
      trace = std::make_unique<sim::VcdTrace>(ctx.board, args[1], pins, values);
    } catch (const std::exception& e) {
      trace.reset();
      ctx.error() << "trace: " << e.what() << "\n";
      return true;
    }
    ctx.out << "trace: recording";
    for (const auto& p : pins) ctx.out << " " << sim::TraceSignalName(p);
    for (const auto& v : values) ctx.out << " " << v.name;
    ctx.out << " into " << args[1] << "\n";
    return true;
  }
  return false;
}

const ConsoleCommandRegistration kEeprom("eeprom", "eeprom dump|log [--json] [FILE]|blank|load FILE|save FILE",
                                         "the board's 256-byte EEPROM: hex table, decoded store and event log, erase, "
                                         "image file in or out",
                                         EepromCommand);
const ConsoleCommandRegistration kRtc("rtc", "rtc [set YYYY-MM-DD HH:MM:SS|absent|present]",
                                      "the real-time clock: show, set, take off or put back on the bus", RtcCommand);
const ConsoleCommandRegistration kPulse("pulse", "pulse on|off", "the clock's 1 Hz pulse on PF4", PulseCommand);
const ConsoleCommandRegistration kTrace("trace", "trace start FILE SIGNALS...|stop",
                                        "record pins (PC0 ... or groups bus0 bus1 spi host-reset leds pulse i2c1 "
                                        "i2c2 serial) and board values (temp_9A_1 ... fan_rpm, or the group "
                                        "values) into a VCD file",
                                        TraceCommand);

}  // namespace

std::string DefaultEepromFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string dir;
  if (state != nullptr && *state != '\0') dir = state;
  else if (const char* home = std::getenv("HOME")) dir = std::string(home) + "/.local/state";
  else dir = ".";
  return dir + "/board-sim/eeprom.bin";
}

bool UseEepromFile(sim::Board& board, const std::string& path, std::string* error) {
  auto file = std::make_shared<StateFile>(kEepromKind, kEepromSize);
  const auto& blank = sim::Eeprom24c02::blankImage();
  std::vector<uint8_t> stored;
  if (!file->open(path, std::vector<uint8_t>(blank.begin(), blank.end()), &stored, error)) return false;
  if (!stored.empty()) {
    sim::Eeprom24c02::Image image;
    std::copy(stored.begin(), stored.end(), image.begin());
    board.eeprom().setContents(image);  // before the callback: no save of what was just read
  }
  auto lastReason = std::make_shared<std::string>();
  board.eeprom().onContentsChanged = [file, lastReason](const sim::Eeprom24c02::Image& image) {
    SaveStateOrReport(*file, std::vector<uint8_t>(image.begin(), image.end()), lastReason.get());
  };
  return true;
}

bool StateSaveFailed() { return SaveFailed(); }

void SaveStateOrReport(StateFile& file, const std::vector<uint8_t>& image, std::string* lastReason) {
  std::string reason;
  if (file.save(image, &reason)) return;
  SaveFailed() = true;
  if (reason != *lastReason) std::fprintf(stderr, "board-sim: %s\n", reason.c_str());
  *lastReason = reason;
}

}  // namespace simapp
