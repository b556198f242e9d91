// The same board scenarios on both machines: once with the linked firmware,
// once with the chip image on the emulated Cortex-M0. Serial transcripts,
// host-bus results, the event log, the cores' hand-overs and pin timelines
// must agree.
//
// Tolerance: event times may differ by up to kTimeTolerance. The host build
// charges 2 cycles per register access and nothing for the code between
// accesses; the emulated core charges every instruction, so start-up (the
// store check over the bit-banged bus, the CRCs) ends about 17 ms later and
// every event after it moves with it. Confirmation keys and the window's
// write-unlock key derive from the millisecond tick, so their numbers differ;
// they are compared as "a key was given".
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/eeprom_24c02.h"
#include "devices/host_reset_lines.h"
#include "devices/host_window_client.h"
#include "devices/real_time_clock.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "serial_console.h"
#include "store_scenario.h"

namespace {

constexpr sim::Nanos kTimeTolerance = 30 * sim::kMilli;

struct Record {
  std::vector<sim::SerialTerminal::Line> serial;
  std::vector<std::string> host;  // results of the host's transfers
  std::vector<std::string> log;   // event log entries, oldest first: code/value
  std::vector<std::string> core;  // hand-overs of the core (bootloader)
  std::map<std::string, std::vector<std::pair<sim::Nanos, bool>>> pins;
  std::vector<std::pair<sim::Nanos, uint32_t>> colors;  // the RGB LED's settled colours
};

struct Scenario {
  const char* name;
  std::vector<std::string> pins;
  std::function<void(sim::Board&, Record&)> run;
  const char* shows;  // what the scenario reached, in its record
};

// Everything recorded but the times, for `shows`.
std::string Joined(const Record& r) {
  std::string all;
  for (const auto& l : r.serial) all += l.text + "\n";
  for (const auto* list : {&r.host, &r.log, &r.core}) {
    for (const std::string& l : *list) all += l + "\n";
  }
  for (const auto& [pin, h] : r.pins) all += pin + " " + std::to_string(h.size()) + " edges\n";
  char color[24];
  for (const auto& c : r.colors) {
    std::snprintf(color, sizeof color, "colour %06X\n", c.second);
    all += color;
  }
  return all;
}

std::string Result(const sim::HostProcessor::Result& r) {
  std::string s = "status " + std::to_string(r.status) + ":";
  char byte[4];
  for (uint8_t b : r.data) {
    std::snprintf(byte, sizeof byte, " %02x", b);
    s += byte;
  }
  return s;
}

// Numbers after "Key " in a reply (tick-derived keys) become "N".
std::string WithoutKeys(const std::string& line) {
  const size_t at = line.find("Key ");
  if (at == std::string::npos) return line;
  size_t end = at + 4;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(0, at + 4) + "N" + line.substr(end);
}

Record RunOn(bool emulated, const Scenario& s) {
  Record r;
  boardtest::CheckedBoard board(emulated ? sim::BoardOptions{boardtest::BuiltChipImage()} : sim::BoardOptions{});
  for (const std::string& pin : s.pins) board.recordPin(sim::PinFor(pin.c_str()).name());
  board.addCoreListener([&r](const std::string& what) { r.core.push_back(what); });
  board.rgbLed().onChange = [&r](sim::Nanos t, uint32_t c) { r.colors.push_back({t, c}); };
  s.run(board, r);
  r.serial = board.terminal().lines();
  for (const auto& e : storetest::EntriesOldestFirst(board.eeprom().contents())) {
    r.log.push_back(std::to_string(e.code) + "/" + std::to_string(e.value));
  }
  for (const std::string& pin : s.pins) r.pins[pin] = board.pinHistory(sim::PinFor(pin.c_str()).name());
  return r;
}

// Every difference beyond the tolerance, one line each.
std::vector<std::string> Differences(const Record& host, const Record& emu) {
  std::vector<std::string> d;
  const auto nearTime = [](sim::Nanos a, sim::Nanos b) { return (a > b ? a - b : b - a) <= kTimeTolerance; };
  if (host.serial.size() != emu.serial.size()) {
    d.push_back("serial: " + std::to_string(host.serial.size()) + " lines on the host build, " +
                std::to_string(emu.serial.size()) + " on the emulated chip");
  }
  for (size_t i = 0; i < std::min(host.serial.size(), emu.serial.size()); ++i) {
    if (WithoutKeys(host.serial[i].text) != WithoutKeys(emu.serial[i].text)) {
      d.push_back("serial line " + std::to_string(i) + ": \"" + host.serial[i].text + "\" / \"" + emu.serial[i].text +
                  "\"");
    } else if (!nearTime(host.serial[i].time, emu.serial[i].time)) {
      d.push_back("serial line " + std::to_string(i) + " \"" + host.serial[i].text + "\" at " +
                  std::to_string(host.serial[i].time / sim::kMicro) + " us / " +
                  std::to_string(emu.serial[i].time / sim::kMicro) + " us");
    }
  }
  if (host.host != emu.host) {
    for (size_t i = 0; i < std::max(host.host.size(), emu.host.size()); ++i) {
      const std::string a = i < host.host.size() ? host.host[i] : "-", b = i < emu.host.size() ? emu.host[i] : "-";
      if (a != b) d.push_back("host transfer " + std::to_string(i) + ": " + a + " / " + b);
    }
  }
  if (host.log != emu.log) d.push_back("event log differs");
  if (host.core != emu.core) d.push_back("core hand-overs differ");
  for (const auto& [pin, h] : host.pins) {
    const auto& e = emu.pins.at(pin);
    if (h.size() != e.size()) {
      d.push_back(pin + ": " + std::to_string(h.size()) + " edges / " + std::to_string(e.size()));
      continue;
    }
    for (size_t i = 0; i < h.size(); ++i) {
      if (h[i].second != e[i].second || !nearTime(h[i].first, e[i].first)) {
        d.push_back(pin + " edge " + std::to_string(i) + " at " + std::to_string(h[i].first / sim::kMicro) + " us / " +
                    std::to_string(e[i].first / sim::kMicro) + " us");
        break;
      }
    }
  }
  if (host.colors.size() != emu.colors.size()) {
    d.push_back("RGB LED: " + std::to_string(host.colors.size()) + " colours / " + std::to_string(emu.colors.size()));
  } else {
    for (size_t i = 0; i < host.colors.size(); ++i) {
      if (host.colors[i].second != emu.colors[i].second || !nearTime(host.colors[i].first, emu.colors[i].first)) {
        char text[160];
        std::snprintf(text, sizeof text, "RGB LED colour %zu: %06X at %lld us / %06X at %lld us", i,
                      host.colors[i].second, static_cast<long long>(host.colors[i].first / sim::kMicro),
                      emu.colors[i].second, static_cast<long long>(emu.colors[i].first / sim::kMicro));
        d.push_back(text);
        break;
      }
    }
  }
  return d;
}

// The window's write-unlock: the key read and answered, both results recorded.
void Unlock(sim::HostWindowClient& w, Record& r) {
  uint32_t key = 0;
  r.host.push_back(w.readKey(&key) ? "key read" : "no key");
  r.host.push_back(Result(w.answerKey(key)));
}

void Type(sim::Board& board, const std::string& line, sim::Nanos settle = 100 * sim::kMilli) {
  serialtest::Exchange(board, line, settle);
}

}  // namespace

// The comparison itself: what lies beyond the tolerance is reported.
TEST(CrossMachine, DifferencesBeyondTheToleranceAreReported) {
  Record a;
  a.serial = {{1000 * sim::kMilli, "SwVer KV8462 V1.27"}, {1500 * sim::kMilli, "ProgramKey 12345"}};
  a.host = {"status 0: 3c"};
  a.pins["LD14"] = {{10, true}, {500 * sim::kMilli, false}};
  a.colors = {{800 * sim::kMilli, 0x0000FFu}};
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    size_t differences;
  };
  const Case cases[] = {
      {"the same", [](Record&) {}, 0},
      {"a line 30 ms later", [](Record& r) { r.serial[0].time += 30 * sim::kMilli; }, 0},
      {"a line 31 ms later", [](Record& r) { r.serial[0].time += 31 * sim::kMilli; }, 1},
      {"another key", [](Record& r) { r.serial[1].text = "ProgramKey 999"; }, 0},
      {"another text", [](Record& r) { r.serial[0].text = "SwVer KV8462 V1.28"; }, 1},
      {"a line more",
       [](Record& r) {
         r.serial.push_back({2 * sim::kSecond, "Ack"});
       },
       1},
      {"another host result", [](Record& r) { r.host[0] = "status 0: 3d"; }, 1},
      {"an edge more",
       [](Record& r) {
         r.pins["LD14"].push_back({sim::kSecond, true});
       },
       1},
      {"an edge late", [](Record& r) { r.pins["LD14"][1].first += 40 * sim::kMilli; }, 1},
      {"a log entry more", [](Record& r) { r.log.push_back("40/7"); }, 1},
      {"another colour", [](Record& r) { r.colors[0].second = 0x00FF00u; }, 1},
      {"a colour late", [](Record& r) { r.colors[0].first += 31 * sim::kMilli; }, 1},
      {"a colour more",
       [](Record& r) {
         r.colors.push_back({2 * sim::kSecond, 0u});
       },
       1},
  };
  for (const Case& c : cases) {
    Record b = a;
    c.change(b);
    EXPECT_EQ(Differences(a, b).size(), c.differences) << c.name;
  }
}

TEST(CrossMachine, ScenariosAgreeOnBothMachines) {
  const Scenario scenarios[] = {
      {"start-up and serial console",
       {"LD13", "LD14"},
       [](sim::Board& b, Record&) {
         b.runFor(2500 * sim::kMilli);
         for (const char* line : {"GetSwVer", "GetDebugMsg", "SetTemperature 215", "getswver", "GetSwVer 1 2"}) {
           Type(b, line);
         }
       },
       "Ack\nSwVer KV8462 V1.27\n"},
      {"host window and unlock",
       {},
       [](sim::Board& b, Record& r) {
         b.runFor(2500 * sim::kMilli);
         sim::HostWindowClient w(b.host());
         r.host.push_back(Result(w.read(0, 27)));
         Unlock(w, r);
         r.host.push_back(Result(w.write(160, {60})));  // kernel watchdog time-out, unlocked
         b.runFor(5 * sim::kMilli);
         r.host.push_back(Result(w.read(160, 1)));
       },
       "status 0: 3c"},
      {"store, log and clock",
       {},
       [](sim::Board& b, Record&) {
         sim::CalendarTime t;
         sim::CalendarTime::parse("2025-03-14 09:26:53", &t);
         b.rtc().setTime(t);
         b.runFor(2500 * sim::kMilli);
         Type(b, "ShowLogEntries", 300 * sim::kMilli);
         Type(b, "SetLogEntry 40 7", 200 * sim::kMilli);
         Type(b, "SetLogEntry 63 127", 200 * sim::kMilli);
       },
       "LogEntries+ 14 3 9 26 55 40 7"},
      {"supervision: boot progress and the host resetting itself",
       {"HOST_RESET"},
       [](sim::Board& b, Record& r) {
         b.runFor(2500 * sim::kMilli);
         sim::HostWindowClient w(b.host());
         r.host.push_back(Result(w.write(129, {1})));
         b.runFor(500 * sim::kMilli);
         r.host.push_back(b.hostReset().resetSelf() ? "host reset itself" : "no reset");
         b.runFor(1500 * sim::kMilli);
         r.host.push_back(Result(w.read(128, 8)));
       },
       "host reset itself"},
      {"monitoring reports",
       {"LD14"},
       [](sim::Board& b, Record&) {
         b.runFor(2500 * sim::kMilli);
         Type(b, "GetTemperature 1", 2200 * sim::kMilli);
         Type(b, "GetTemperature 0");
         Type(b, "GetFanRPM 1", 1200 * sim::kMilli);
         Type(b, "GetFanRPM 0");
       },
       "FanRPM"},
      {"keys and the bootloader",
       {},
       [](sim::Board& b, Record&) {
         b.runFor(2500 * sim::kMilli);
         const auto reply = serialtest::Exchange(b, "GetProgramKey");
         const std::string prefix = "ProgramKey ";
         if (reply.size() == 1 && reply[0].rfind(prefix, 0) == 0) {
           Type(b, "SetProgram " + reply[0].substr(prefix.size()), 200 * sim::kMilli);
         }
         b.runFor(200 * sim::kMilli);
       },
       "system bootloader"},
      {"hot-swap controller commands",
       {},
       [](sim::Board& b, Record&) {
         b.runFor(2500 * sim::kMilli);
         for (const char* line : {"r", "SetHotSwapVal", "p", "GetHotSwapVal"}) Type(b, line);
         Type(b, "e", 500 * sim::kMilli);
         b.hotSwapPins().setPresent(false);
         for (const char* line : {"SetHotSwapVal", "r"}) Type(b, line);
       },
       "Read (0x20) : 0xDF \nRead (0x31) : 0x16 "},
      {"RGB LED colour timeline",
       {},
       [](sim::Board& b, Record&) {
         b.runFor(2500 * sim::kMilli);
         Type(b, "SetRGBLeds 0x0000FF", 1100 * sim::kMilli);
         Type(b, "SetRGBLeds 0x123456", 1100 * sim::kMilli);
         Type(b, "SetRGBLeds 0", 1100 * sim::kMilli);
       },
       "colour 123456"},
      {"the clock read on the window's bus while the host reads the window",
       {},
       [](sim::Board& b, Record& r) {
         sim::CalendarTime t;
         sim::CalendarTime::parse("2026-12-31 23:59:58", &t);
         b.rtc().setTime(t);
         b.runFor(2500 * sim::kMilli);
         sim::HostWindowClient w(b.host());
         b.terminal().typeLine("SetLogEntry 40 7");  // the entry's time stamp: I2C1 taken from the window
         for (int i = 0; i < 4; ++i) {
           b.runFor(10 * sim::kMilli);
           r.host.push_back(Result(w.read(128, 6)));
         }
         b.runFor(300 * sim::kMilli);
         Type(b, "ShowLogEntries", 300 * sim::kMilli);
       },
       "1 1 0 0 0 40 7"},
      {"kernel watchdog: a host that stops reloading is reset",
       {"HOST_RESET"},
       [](sim::Board& b, Record& r) {
         b.runFor(2500 * sim::kMilli);
         sim::HostWindowClient w(b.host());
         Unlock(w, r);
         r.host.push_back(Result(w.write(160, {20})));  // the shortest time-out
         b.runFor(200 * sim::kMilli);
         r.host.push_back(Result(w.write(129, {0x01})));  // kernel started
         b.runFor(200 * sim::kMilli);
         r.host.push_back(Result(w.write(129, {0x81})));  // boot complete: the countdown runs
         b.runFor(200 * sim::kMilli);
         r.host.push_back(Result(w.read(251, 1)));
         b.runFor(21 * sim::kSecond);  // no reload
         r.host.push_back(Result(w.read(128, 1)));
       },
       "status 0: 61\n1/1\n6/0"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const Record host = RunOn(false, s);
    const Record emu = RunOn(true, s);
    EXPECT_FALSE(host.serial.empty());
    EXPECT_NE(Joined(host).find(s.shows), std::string::npos) << Joined(host);
    for (const std::string& d : Differences(host, emu)) ADD_FAILURE() << d;
  }
}
