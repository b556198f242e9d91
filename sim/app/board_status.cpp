/*
 * Turns the state of the simulated board into text: a block of many lines, one JSON object on a
 * line, or a one-line summary. Each form first takes one snapshot of the firmware's variables
 * through Readings and asks the board's device models for the rest, so a measured value can stand
 * beside the simulated one, as with the fan speed. StatusLine keeps the summary on the terminal's
 * bottom row, redrawn from an event on the board's scheduler that sets itself up again after each
 * run. The status command at the end prints the block or the JSON.
 */
#include "board_status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"
#include "core/Tick.h"
#include "core/Timers.h"
#include "devices/fan_controller.h"
#include "devices/host_processor.h"
#include "devices/host_reset_lines.h"
#include "devices/rgb_led.h"
#include "emu/emulated_core.h"
#include "mcu/scheduler.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/TempSens.h"
#include "supervision/KernelWatchdog.h"
#include "wiring.h"

namespace simapp {

namespace {

// The LEDs light on a low level, so a high pin reads as dark.
std::string Led(sim::Board& board, const char* role) {
  const sim::PinId pin = sim::PinFor(role);
  return board.port(pin.port).level(pin.pin) ? "dark" : "lit";
}

std::string Rgb(sim::Board& board) {
  const uint32_t c = board.rgbLed().color();
  if (c == 0) return "off";
  char b[16];
  std::snprintf(b, sizeof b, "0x%06X", c);
  return b;
}

// -32768 marks a missing reading and must be caught before the division, or it would print as
// -3276.8. A reading of 253 gives "25.3".
std::string Tenths(int16_t t) {
  if (t == -32768) return "-";
  char b[16];
  std::snprintf(b, sizeof b, "%.1f", t / 10.0);
  return b;
}

// The mode may be a raw byte out of emulated RAM, so a value outside the four known ones still
// gets a text.
const char* ModeName(uint8_t mode) {
  switch (mode) {
    case kWatchdogOff: return "off";
    case kWatchdogArmed: return "armed";
    case kWatchdogKernelStarted: return "kernel started";
    case kWatchdogRunning: return "running";
    default: return "off (unknown mode)";
  }
}

// What the firmware itself measured and keeps: its globals, read from the
// linked firmware or, when the chip image runs, from the emulated RAM by the
// image's symbols (the linked firmware's copies then stand still). An image
// without symbols (a raw binary) leaves them unknown.
constexpr const char* kUnknown = "not known (the chip image has no symbols)";
// With known false the other fields are just zeros, which look like real readings (0.0 degrees, 0
// RPM). Look at known before using them.
struct FirmwareReadings {
  bool known;
  int16_t temperatures[kTemperatureSensorCount];
  int32_t fanTacho;
  uint8_t watchdogMode;
  int32_t watchdogTimeOut;
  int32_t watchdogCountdown;
  uint8_t bootState;
};

// The variables by the image's symbols; throws std::out_of_range for an
// image that has none of one.
void ReadFromImage(const sim::emu::EmulatedCore& core, FirmwareReadings* r) {
  // The array is copied whole, so the element type and count compiled in here must match those of
  // the image.
  core.readRam(core.globalAddress("TemperatureSensor", sizeof r->temperatures), r->temperatures,
               sizeof r->temperatures);
  r->fanTacho = core.global<int32_t>("FanTachoValue");
  r->watchdogMode = core.global<uint8_t>("MainWatchDogActive");
  r->watchdogTimeOut = core.global<int32_t>("MainWatchDogKernelTimeOut");
  r->bootState = core.global<uint8_t>("MainBootState");
  using Table = TickTimerTable_t;
  // The countdown is a member of the timer table, so its address is the table's symbol plus the
  // member's offset. The offset comes from this build's TickTimerTable_t and holds only while the
  // image lays the table out the same way.
  const uint32_t timer = core.globalAddress("TickTimerTable", sizeof(Table)) + offsetof(Table, MainWatchDogKernel);
  core.readRam(timer, &r->watchdogCountdown, sizeof r->watchdogCountdown);
}

FirmwareReadings Readings(sim::Board& board) {
  FirmwareReadings r{};
  r.known = true;
  if (const sim::emu::EmulatedCore* core = board.emulatedCore()) {
    try {
      ReadFromImage(*core, &r);
    } catch (const std::out_of_range&) {
      // The exception may come after some fields were filled in. Starting from a fresh value drops
      // those and sets known back to false.
      r = FirmwareReadings{};
    }
    return r;
  }
  for (int i = 0; i < kTemperatureSensorCount; ++i) r.temperatures[i] = TemperatureSensor[i];
  r.fanTacho = FanTachoValue;
  r.watchdogMode = MainWatchDogActive;
  r.watchdogTimeOut = MainWatchDogKernelTimeOut;
  r.watchdogCountdown = MainWatchDogKernelTimer;
  r.bootState = MainBootState;
  return r;
}

// A negative count means the timer is stopped, while 0 still prints as "0.0 s". A count of 12500
// ms gives "12.5 s".
std::string Countdown(const FirmwareReadings& fw) {
  const int32_t ms = fw.watchdogCountdown;
  if (ms < 0) return "stopped";
  char b[24];
  std::snprintf(b, sizeof b, "%.1f s", ms / 1000.0);
  return b;
}

std::string HostState(sim::Board& board) {
  sim::HostResetLines& lines = board.hostReset();
  if (lines.running()) return "running";
  return lines.stuck() ? "in reset (stuck)" : "in reset";
}

// The address of a part as its bus's status shows it.
unsigned ShownAddress(const sim::BusRow& bus, const sim::PartRow& row) {
  // The table holds 8-bit addresses; a bus shown in 7-bit form drops the lowest bit, so 0x9A
  // appears as 0x4D.
  return bus.sevenBitStatus ? row.address8 >> 1 : row.address8;
}

// The parts answering at an address on the bus, in row order.
std::vector<const sim::Board::PlacedPart*> PartsOn(sim::Board& board, const sim::BusRow& bus) {
  // The pointers refer to the board's own entries, so use them at once and don't keep them. Parts
  // without an address are left out.
  std::vector<const sim::Board::PlacedPart*> parts;
  for (const sim::Board::PlacedPart& p : board.parts()) {
    if (p.row.address8 != sim::kNoAddress && p.row.bus == std::string(bus.name)) parts.push_back(&p);
  }
  return parts;
}

// "clock 0x32 answers, ..." or "0x9A answers, ..." or "EEPROM 0xA0 (8-bit) absent".
std::string BusParts(sim::Board& board, const sim::BusRow& bus) {
  std::string s;
  for (const sim::Board::PlacedPart* p : PartsOn(board, bus)) {
    char b[96];
    // A separator goes before each part but the first. The "(8-bit)" mark appears only on a bus
    // whose status tail is empty.
    std::snprintf(b, sizeof b, "%s%s%s0x%02X%s %s", s.empty() ? "" : ", ", p->row.statusLabel ? p->row.statusLabel : "",
                  p->row.statusLabel ? " " : "", ShownAddress(bus, p->row), *bus.statusTail ? "" : " (8-bit)",
                  p->part->present() ? "answers" : "absent");
    s += b;
  }
  return s;
}

// Whether the host masters this bus and a transfer of its is under way.
bool HostTransferringOn(sim::Board& board, const sim::BusRow& bus) {
  // The host's row is found by comparing object addresses, not names. It stays null if the host is
  // not among the placed parts, and the answer is then false.
  const sim::Board::PlacedPart* host = nullptr;
  for (const sim::Board::PlacedPart& p : board.parts()) {
    if (p.part.get() == &board.host()) host = &p;
  }
  return host != nullptr && host->row.bus == std::string(bus.name) && board.host().busy();
}

}  // namespace

std::string StatusBlock(sim::Board& board) {
  const FirmwareReadings fw = Readings(board);
  std::ostringstream out;
  char time[32];
  std::snprintf(time, sizeof time, "%.3f s", static_cast<double>(board.now()) / 1e9);
  out << "time         " << time << "\n";
  out << "LD13         " << Led(board, "LD13") << "\n";
  out << "LD14         " << Led(board, "LD14") << "\n";
  out << "RGB          " << Rgb(board) << "\n";
  const uint8_t duty = board.fanController().duty();
  char fan[96];
  // Adding 127 before dividing by 255 rounds to the nearest percent: duty 2 gives 327 / 255 = 1,
  // where plain division would give 0. Duty 255 gives exactly 100.
  std::snprintf(fan, sizeof fan, "duty 0x%02X (%d %%), %.0f RPM; the firmware measured ", duty,
                (duty * 100 + 127) / 255, board.fanController().rpm());
  out << "fan          " << fan
      << (!fw.known         ? std::string(kUnknown)
          : fw.fanTacho < 0 ? std::string("no tacho signal")
                            : std::to_string(fw.fanTacho) + " RPM")
      << "\n";
  out << "temperatures";
  if (fw.known) {
    for (int i = 0; i < kTemperatureSensorCount; ++i) out << " " << Tenths(fw.temperatures[i]);
    out << " (degrees C, as the firmware read them; - none)\n";
  } else {
    out << " " << kUnknown << "\n";
  }
  out << "host         " << HostState(board) << (board.host().busy() ? ", I2C transfer under way" : "") << "\n";
  if (!fw.known) out << "watchdog     " << kUnknown << "\n";
  else
    out << "watchdog     " << ModeName(fw.watchdogMode) << " (time-out " << fw.watchdogTimeOut / 1000
        << " s), countdown " << Countdown(fw)
        << (fw.bootState == kBootStateComplete  ? ", boot complete"
            : fw.bootState == kBootStateBooting ? ", booting"
                                                : "")
        << "\n";
  for (const sim::BusRow& bus : sim::kBuses) {
    char heading[32];
    // Padding to 12 characters plus a blank lines the bus rows up with the 13-character labels
    // above.
    std::snprintf(heading, sizeof heading, "%-12s ", bus.statusHeading);
    out << heading << bus.statusLead << BusParts(board, bus) << bus.statusTail
        << (HostTransferringOn(board, bus) ? "; the host is transferring" : "") << "\n";
  }
  return out.str();
}

std::string StatusJson(sim::Board& board) {
  const FirmwareReadings fw = Readings(board);
  const uint8_t duty = board.fanController().duty();
  nlohmann::json temperatures = nlohmann::json::array();
  for (int i = 0; i < kTemperatureSensorCount; ++i) {
    // Unknown firmware readings take the same marker as a missing sensor, so the array keeps its
    // length and holds null in those places.
    const int16_t t = fw.known ? fw.temperatures[i] : -32768;
    temperatures.push_back(t == -32768 ? nlohmann::json(nullptr) : nlohmann::json(t / 10.0));
  }
  // Each bus's parts by address, named parts as ROLE_ADDRESS.
  nlohmann::json buses = nlohmann::json::object();
  for (const sim::BusRow& bus : sim::kBuses) {
    // Starting from an empty object makes a bus without parts come out as {} and not as null.
    nlohmann::json parts = nlohmann::json::object();
    for (const sim::Board::PlacedPart* p : PartsOn(board, bus)) {
      char key[48];
      std::snprintf(key, sizeof key, "%s%s0x%02X", p->row.statusLabel ? p->row.role : "", p->row.statusLabel ? "_" : "",
                    ShownAddress(bus, p->row));
      parts[key] = p->part->present();
    }
    buses[bus.name] = parts;
  }
  const int32_t countdown = fw.watchdogCountdown;
  // Built even when the readings are unknown, from their zeros; the status object below then puts
  // null in its place.
  const nlohmann::json watchdog = {
      {"mode", ModeName(fw.watchdogMode)},
      {"timeout_s", fw.watchdogTimeOut / 1000},
      {"countdown_ms", countdown < 0 ? nlohmann::json(nullptr) : nlohmann::json(countdown)},
      {"boot", fw.bootState == kBootStateComplete  ? "complete"
               : fw.bootState == kBootStateBooting ? "booting"
                                                   : "none"}};
  const nlohmann::json status = {
      {"time_s", static_cast<double>(board.now()) / 1e9},
      {"ld13", Led(board, "LD13")},
      {"ld14", Led(board, "LD14")},
      {"rgb", board.rgbLed().color()},
      {"fan",
       {{"duty", duty},
        {"rpm", board.fanController().rpm()},
        {"measured_rpm", !fw.known || fw.fanTacho < 0 ? nlohmann::json(nullptr) : nlohmann::json(fw.fanTacho)}}},
      {"temperatures_c", temperatures},
      {"host", {{"state", HostState(board)}, {"transferring", board.host().busy()}}},
      {"watchdog", fw.known ? watchdog : nlohmann::json(nullptr)},
      {"buses", buses}};
  // dump() without an indent writes no line breaks, which keeps the object on one line.
  return status.dump() + "\n";
}

std::string StatusSummary(sim::Board& board) {
  char b[160];
  const FirmwareReadings fw = Readings(board);
  // Starting at the missing-reading marker, the lowest int16_t, lets any real reading replace it.
  // If there is none, Tenths shows "-".
  int16_t hottest = -32768;
  if (fw.known)
    for (int16_t t : fw.temperatures) hottest = t > hottest ? t : hottest;
  std::snprintf(b, sizeof b, "[%.1f] LD13 %s LD14 %s RGB %s | fan %.0f RPM | max %s C | host %s | wdg %s %s",
                static_cast<double>(board.now()) / 1e9, Led(board, "LD13").c_str(), Led(board, "LD14").c_str(),
                Rgb(board).c_str(), board.fanController().rpm(), Tenths(hottest).c_str(), HostState(board).c_str(),
                fw.known ? ModeName(fw.watchdogMode) : "?", fw.known ? Countdown(fw).c_str() : "?");
  return b;
}

// The region comes first because it sets rows_, which each redraw needs.
StatusLine::StatusLine(sim::Board& board) : board_(board) {
  setRegion();
  schedule();
}

// Each event runs once and books the next, so tick_ always names the pending one. The 100 ms are
// simulated time.
void StatusLine::schedule() {
  tick_ = board_.scheduler().after(100 * sim::kMilli, [this] {
    update();
    schedule();
  });
}

StatusLine::~StatusLine() {
  // The pending event holds this object's pointer, so it must be cancelled before the object goes.
  board_.scheduler().cancel(tick_);
  // The whole screen scrolls again; the status row is cleared.
  std::printf("\0337\033[r\033[%d;1H\033[K\0338", rows_);
  std::fflush(stdout);
}

// Setting a scroll region moves the cursor to the top left, hence the save and restore around it.
// An octal escape takes at most three digits, so "\0337" is ESC followed by 7.
void StatusLine::setRegion() {
  winsize ws{};
  // Falls back to 24 rows when the output is no terminal or has too few rows to spare one.
  rows_ = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 2 ? ws.ws_row : 24;
  // Make room, keep the rows above the bottom one scrolling, cursor back.
  std::printf("\n\0337\033[1;%dr\0338\033[1A", rows_ - 1);
  std::fflush(stdout);
}

void StatusLine::update() {
  const auto now = std::chrono::steady_clock::now();
  // Limits redraws by real time, since simulated time may run much faster: at ten times real speed
  // the events come every 10 ms, but a redraw at most every 250 ms.
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  winsize ws{};
  // The window size is polled here, so a resize takes effect at the next redraw.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 2 && ws.ws_row != rows_) setRegion();
  std::string text = StatusSummary(board_);
  // Text wider than the window would wrap past the bottom row. If the size query failed, ws_col is
  // still 0 and nothing is cut.
  if (ws.ws_col > 0 && text.size() > ws.ws_col) text.resize(ws.ws_col);
  // Save the cursor, write the bottom row in reverse video, restore.
  std::printf("\0337\033[%d;1H\033[7m%s\033[K\033[0m\0338", rows_, text.c_str());
  std::fflush(stdout);
}

namespace {

const ConsoleCommandRegistration kStatus("status", "status [--json]",
                                         "the board at a glance: LEDs, fan, temperatures, host, watchdog, buses "
                                         "(--json: as one JSON object on a line)",
                                         [](ConsoleContext& ctx, const std::vector<std::string>& args) {
                                           // Accepts no argument or just --json; anything else
                                           // returns false before any output is written.
                                           if (args.size() > 1 || (args.size() == 1 && args[0] != "--json")) {
                                             return false;
                                           }
                                           ctx.out << (args.empty() ? StatusBlock(ctx.board) : StatusJson(ctx.board));
                                           return true;
                                         });

}  // namespace

}  // namespace simapp
