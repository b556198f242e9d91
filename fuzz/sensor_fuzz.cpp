// What the parts on the sensor bus answer: raw register values of the two
// temperature monitors, the fan controller and the three power monitors,
// their physical values (temperatures, fan speed, a stalled fan, power
// readings), and their faults (absent, addresses not acknowledged, a part
// vanishing inside a transfer, SDA held low), with the reports switched on
// from the serial line, fan duties asked for, and the host resetting
// itself. Throughout, every report line must keep to its documented form
// and range, the firmware's temperatures and fan state to theirs, and every
// duty written to the fan controller must lie in 20-255; afterwards, with
// the faults gone, the firmware must not have been reset by its watchdog,
// must answer on the serial line and on the window, and while it is in
// over-temperature after an input without faults the fan must run at full
// duty. The board may lose power and get it back with the faults held: the
// supervisor must start as it does without them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Timers.h"
#include "devices/fan_controller.h"
#include "devices/host_reset_lines.h"
#include "devices/host_window_client.h"
#include "devices/power_monitor.h"
#include "devices/serial_terminal.h"
#include "devices/temp_monitor.h"
#include "firmware/hostif/I2CRegisterMap.h"
#include "fuzz_board.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/TempSens.h"

namespace {

constexpr uint8_t kParts[] = {0x9A, 0x9C, 0x98, 0x80, 0x82, 0x88};

// Ranges of what the firmware makes of any reading, in tenths of a degree:
// a direct reading is 13 bits of sixteenths; an analogue one 14 bits of
// 0.30518 mV at 500 mV for 75 degrees, falling 2.2 mV per degree; the fan
// controller's a signed byte of whole degrees.
struct Range {
  long low, high;
};
Range SlotRange(int slot) {
  if (slot == 8) return {-1280, 1270};
  if (slot == 0 || slot == 3 || slot == 4 || slot == 7) return {0, 8191 * 5 / 8};
  return {-19704, 3022};
}

bool Number(const std::string& token, long low, long high) {
  if (token.empty() || token.size() > 9) return false;
  char* end = nullptr;
  const long v = std::strtol(token.c_str(), &end, 10);
  return *end == '\0' && (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '-') && v >= low &&
         v <= high;
}

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != ' ') return {"<no blank>"};
    const size_t end = text.find(' ', at + 1);
    out.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    at = end == std::string::npos ? text.size() : end;
  }
  return out;
}

// Empty when the report line keeps to its form, else what is wrong.
std::string CheckReport(const std::string& line) {
  if (line.compare(0, 11, "Temperature") == 0) {
    const bool extended = line.compare(0, 12, "Temperature2") == 0;
    const auto t = Tokens(line.substr(extended ? 12 : 11));
    if (t.size() != (extended ? 9u : 8u)) return "number of temperatures";
    for (size_t i = 0; i < t.size(); ++i) {
      const Range r = SlotRange(static_cast<int>(i));
      if (t[i] != "X" && !Number(t[i], r.low, r.high)) return "temperature " + std::to_string(i) + " out of range";
    }
    return {};
  }
  if (line.compare(0, 6, "FanRPM") == 0) {
    const auto t = Tokens(line.substr(6));
    if (t.size() != 1 || (t[0] != "X" && !Number(t[0], 0, 5400000))) return "fan speed";
    return {};
  }
  if (line.compare(0, 5, "Power") == 0) {
    // A report that a failed read ended stays without its line feed; the
    // next one follows on the same line: groups of three, the last of nine.
    // Another report may come first in the same main-loop pass (the
    // temperature report's timer), or the power report may have been
    // stopped: then that report's text follows the cut one.
    size_t at = 0;
    while (at < line.size()) {
      if (line.compare(at, 5, "Power") != 0) return "text between power reports";
      size_t next = line.find("Power", at + 5);
      std::string numbers = line.substr(at + 5, next == std::string::npos ? std::string::npos : next - at - 5);
      std::string rest;
      const size_t letter = numbers.find_first_not_of(" 0123456789");
      if (letter != std::string::npos) {
        // The cut report ends with its last whole group; what follows is a line of its own.
        rest = line.substr(at + 5 + letter);
        numbers.resize(letter);
        next = std::string::npos;
      }
      const auto t = Tokens(numbers);
      const bool cut = next != std::string::npos || !rest.empty();
      if (t.size() % 3 != 0 || t.size() > 9 || (!cut && t.size() != 9) || (cut && t.size() == 9))
        return "power numbers";
      for (const auto& n : t) {
        if (!Number(n, 0, 65535)) return "power number out of range";
      }
      if (!rest.empty()) return CheckReport(rest);
      at = next == std::string::npos ? line.size() : next;
    }
    return {};
  }
  return {};
}

void ReleaseFaults(sim::Board& board) {
  for (uint8_t a : kParts) {
    sim::SensorDevice* d = board.sensorDevice(a);
    d->setHoldingBus(false);
    d->setPresent(true);
    d->failNextTransactions(0);
  }
}

// Every part as at the board's assembly: no faults, its own values.
void ResetParts(sim::Board& board) {
  ReleaseFaults(board);
  for (uint8_t a : kParts) board.sensorDevice(a)->clearChosen();
  for (uint8_t a : {0x9A, 0x9C}) {
    for (int ch = 1; ch <= 4; ++ch) board.tempMonitor(a).setTemperature(ch, 25.0);
  }
  sim::FanController& fan = board.fanController();
  fan.setTemperature(25);
  fan.setStalled(false);
  fan.setFullSpeed(6000.0);
  fan.setStartupTime(5 * sim::kMilli);
  for (uint8_t a : {0x80, 0x82, 0x88}) {
    board.powerMonitor(a).setRegister(1, 200);
    board.powerMonitor(a).setRegister(3, 480);
  }
}

void CheckState(sim::Board& board, uint64_t fanWritesBefore, const char* when) {
  for (int i = 0; i < 9; ++i) {
    const Range r = SlotRange(i);
    const long v = TemperatureSensor[i];
    if (v != kNoTemperature && (v < r.low || v > r.high))
      fuzzboard::Finding(std::string(when) + ": temperature slot " + std::to_string(i) + " = " + std::to_string(v));
  }
  if (TemperatureState != kTemperatureNormal && TemperatureState != kTemperatureOver)
    fuzzboard::Finding(std::string(when) + ": temperature state " + std::to_string(TemperatureState));
  if (FanSpeed < 20) fuzzboard::Finding(std::string(when) + ": fan speed " + std::to_string(FanSpeed));
  if (FanTachoValue < -1 || FanTachoValue > 5400000)
    fuzzboard::Finding(std::string(when) + ": fan tacho value " + std::to_string(FanTachoValue));
  const auto& writes = board.fanController().writes();
  const uint64_t firstKept = writes.total() - writes.size();
  for (size_t i = fanWritesBefore > firstKept ? fanWritesBefore - firstKept : 0; i < writes.size(); ++i) {
    if (writes[i].reg == 0x4C && writes[i].value < 20)
      fuzzboard::Finding(std::string(when) + ": fan duty " + std::to_string(writes[i].value) + " written");
  }
}

}  // namespace

namespace {
// Report lines; a line that ends while the host-reset reaction sets the
// serial port up afresh may be cut.
void CheckLines(sim::Board& board, uint64_t hostResetsBefore) {
  const auto& resets = board.hostReset().resets();
  for (const auto& line : board.terminal().lines()) {
    bool nearReset = false;
    const uint64_t firstKept = resets.total() - resets.size();
    for (size_t i = hostResetsBefore > firstKept ? hostResetsBefore - firstKept : 0; i < resets.size(); ++i) {
      const sim::Nanos end = resets[i].running == sim::kNever ? board.now() : resets[i].running;
      nearReset |= line.time + 50 * sim::kMilli >= resets[i].start && line.time <= end + 200 * sim::kMilli;
    }
    if (nearReset) continue;
    const std::string wrong = CheckReport(line.text);
    if (!wrong.empty()) fuzzboard::Finding("report line (" + wrong + "): " + line.text.substr(0, 200));
  }
}

// Runs until one temperature and fan pass (once a second) has run from
// its start with every part answering, 1.2 s at most. A pass starts when
// its timer has counted down to 0 and ends by reading the fan controller
// and setting the timer to the full period again: the timer rising within
// a look in which the fan controller was addressed. A pass counts when
// the timer was seen above 0 before it (one running or due as the faults
// were released may have met them). Until the timer is due the board runs
// in one stretch.
void RunOneCleanCycle(sim::Board& board) {
  const sim::SensorDevice& fan = *board.sensorDevice(0x98);
  int32_t last = TempFanReadTimer;
  bool after = last > 0;
  const sim::Nanos end = board.now() + 1200 * sim::kMilli;
  while (board.now() < end) {
    const bool stretch = after && last > 1;
    const sim::Nanos step = stretch ? static_cast<sim::Nanos>(last - 1) * sim::kMilli : sim::kMilli;
    const uint64_t fanSeen = fan.transactions();
    board.runFor(std::min(step, end - board.now()));
    const int32_t now = TempFanReadTimer;
    if (!stretch && after && now > last && fan.transactions() != fanSeen) return;
    after |= now > 0;
    last = now;
  }
}

void Sense(const uint8_t* data, size_t size) {
  sim::Board& board = fuzzboard::TheBoard();
  ResetParts(board);
  const int watchdogBefore = fuzzboard::WatchdogResets();
  const uint64_t fanWritesBefore = board.fanController().writes().total();
  const uint64_t hostResetsBefore = board.hostReset().resets().total();
  sim::SerialTerminal& t = board.terminal();
  bool faults = false;

  fuzzboard::Bytes in{data, size};
  for (int op = 0; op < 16 && in.more(); ++op) {
    const uint8_t code = in.next();
    const uint8_t part = kParts[in.next() % 6];
    sim::SensorDevice& device = *board.sensorDevice(part);
    switch (code % 6) {
      case 0: {  // raw register bytes
        const uint8_t reg = in.next();
        std::vector<uint8_t> bytes;
        for (int n = 1 + (code >> 3) % 4; n > 0; --n) bytes.push_back(in.next());
        if (part >= 0x9A) {
          device.setRegisters(static_cast<uint8_t>(reg % 16), bytes);
        } else if (part == 0x98) {
          static constexpr uint8_t kFanRegs[] = {0x00, 0x33, 0x46, 0x47, 0x4C};
          device.setRegisters((code & 0x80) ? reg : kFanRegs[reg % 5], bytes);
        } else {
          bytes.resize(2);
          device.setRegisters(static_cast<uint8_t>(reg % 8), bytes);
        }
        break;
      }
      case 1: {  // physical values
        const uint8_t a = in.next(), b = in.next();
        if (part >= 0x9A) {
          board.tempMonitor(part).setTemperature(1 + a % 4, -60.0 + b * 2.6);
        } else if (part == 0x98) {
          if (a & 1) board.fanController().setStalled((a & 2) != 0);
          else if (a & 2) board.fanController().setFullSpeed(b * 100.0);
          else board.fanController().setTemperature(static_cast<int8_t>(b));
        } else {
          board.powerMonitor(part).setRegister((a & 1) ? 3 : 1, static_cast<uint16_t>(a << 8 | b));
        }
        break;
      }
      case 2: {  // faults
        faults = true;
        const uint8_t n = in.next();
        switch ((code >> 3) % 4) {
          case 0: device.setPresent((n & 1) != 0); break;
          case 1: device.failNextTransactions(1 + n % 8); break;
          case 2: device.vanishAfterBytes(n % 40); break;
          case 3: device.setHoldingBus((n & 1) != 0); break;
        }
        break;
      }
      case 3: {  // the serial commands of the reports and the fan
        static const char* const kCommands[] = {"GetTemperature", "GetTemperature2", "GetFanRPM", "GetPowerSense",
                                                "SetFanSpeed"};
        const uint8_t n = in.next();
        const char* command = kCommands[(code >> 3) % 5];
        const unsigned arg = command[3] == 'F' && command[0] == 'S' ? n : n % 3;
        t.typeLine(std::string(command) + " " + std::to_string(arg));
        break;
      }
      case 4:  // time passes
        board.runFor((1 + in.next() % 32) * 50 * sim::kMilli);
        break;
      case 5:
        if (code & 0x80) {
          // Power lost and back with the faults as they are (a part holding
          // SDA, absent, not acknowledging): the supervisor must come up,
          // its watchdog quiet. Lines the power-off cut are checked first.
          CheckLines(board, hostResetsBefore);
          board.powerCycle();
          t.clearReceived();
          fuzzboard::WaitUntilStarted();
          break;
        }
        // The host resets itself: the fan to full speed, the capture, the serial port afresh.
        if (board.hostReset().resetSelf()) {
          const auto running = [&board] { return board.hostReset().running(); };
          if (!fuzzboard::RunUntilLooking(running, 8 * sim::kSecond)) fuzzboard::Finding("the host stays in reset");
        }
        break;
    }
    CheckState(board, fanWritesBefore, "during the input");
  }
  ReleaseFaults(board);
  RunOneCleanCycle(board);
  CheckState(board, fanWritesBefore, "after the input");
  if (!faults && TemperatureState == kTemperatureOver && board.fanController().duty() != 0xFF)
    fuzzboard::Finding("over-temperature, but the fan's duty is " + std::to_string(board.fanController().duty()));

  CheckLines(board, hostResetsBefore);
  if (fuzzboard::WatchdogResets() != watchdogBefore) fuzzboard::Finding("the watchdog reset the supervisor");
  fuzzboard::ExpectAnswer("after the input");
  fuzzboard::WaitUntilHostBusFree();
  sim::HostWindowClient window(board.host());
  const sim::HostProcessor::Result r = window.read(StaticIdBlock, kStaticIdBlockLength);
  if (!r.ok() || r.data.size() != kStaticIdBlockLength)
    fuzzboard::Finding("the window does not answer after the input");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return -1;
  return fuzzboard::OnStartedBoard(data, size, Sense);
}
