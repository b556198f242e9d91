#include "control_commands.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "board.h"
#include "devices/eeprom_24c02.h"
#include "devices/fan_controller.h"
#include "devices/host_reset_lines.h"
#include "devices/real_time_clock.h"
#include "devices/rgb_led.h"
#include "mcu/flash_memory.h"
#include "wiring.h"

namespace simapp {

using nlohmann::json;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const ConsoleCommand* Find(const std::string& name) {
  for (const ConsoleCommand& c : ConsoleCommands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The console's words from "argv": strings or numbers, none with white space in it.
bool Words(const json& argv, std::vector<std::string>* words, std::string* error) {
  if (!argv.is_array()) {
    *error = "argv is a list of the console's words";
    return false;
  }
  for (const json& w : argv) {
    std::string word;
    if (w.is_string()) word = w.get<std::string>();
    else if (w.is_number_integer()) word = std::to_string(w.get<int64_t>());
    else if (w.is_number()) word = w.dump();
    else {
      *error = "argv: a word is a string or a number, not " + w.dump();
      return false;
    }
    if (word.empty() || std::any_of(word.begin(), word.end(), [](char c) {
          return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0';
        })) {
      *error = "argv: a word is not empty and has no white space: " + w.dump();
      return false;
    }
    words->push_back(word);
  }
  return true;
}

bool IsWord(const std::string& word) {
  return !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0';
  });
}

// A request's arguments that do not fit: the message names what was wanted.
struct BadArgs {
  std::string message;
};

// Named arguments of a request.
class Args {
 public:
  explicit Args(const json& args) : args_(args) {}
  bool has(const char* name) const { return args_.contains(name); }
  const json& at(const char* name) const { return args_.at(name); }
  std::string word(const char* name) const {
    const json& v = at(name);
    std::string w;
    if (v.is_string()) w = v.get<std::string>();
    else if (v.is_number_integer()) w = std::to_string(v.get<int64_t>());
    else if (v.is_number()) w = v.dump();
    if (!IsWord(w)) throw BadArgs{std::string(name) + ": a word or a number, not " + v.dump()};
    return w;
  }
  // A whole number from lo to hi, as the console's hexadecimal word.
  std::string number(const char* name, int64_t lo, int64_t hi) const {
    const json& v = at(name);
    if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
      throw BadArgs{std::string(name) + ": a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)};
    }
    char b[24];
    std::snprintf(b, sizeof b, "0x%02llX", static_cast<unsigned long long>(v.get<int64_t>()));
    return b;
  }
  bool flag(const char* name) const {
    if (!at(name).is_boolean()) throw BadArgs{std::string(name) + ": true or false"};
    return at(name).get<bool>();
  }
  std::string text(const char* name) const {
    if (!at(name).is_string()) throw BadArgs{std::string(name) + ": a string"};
    return at(name).get<std::string>();
  }

 private:
  const json& args_;
};

std::vector<int64_t> HexTokens(const std::string& text) {
  std::vector<int64_t> values;
  static const std::regex hex("\\b0x[0-9a-fA-F]+\\b");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), hex); it != std::sregex_iterator(); ++it)
    values.push_back(std::stoll(it->str(), nullptr, 16));
  return values;
}

// The rows "HH: xx xx ..." of a hex table: {"first":ADDRESS,"bytes":[...]},
// a byte that could not be read ("XX") as null.
json ByteTable(const std::string& text) {
  std::map<int, json> cells;
  for (const std::string& line : Lines(text)) {
    if (line.size() < 4 || line[2] != ':' || !std::isxdigit(static_cast<unsigned char>(line[0])) ||
        !std::isxdigit(static_cast<unsigned char>(line[1])))
      continue;
    const int row = std::stoi(line.substr(0, 2), nullptr, 16);
    for (int col = 0; col < 16; ++col) {
      const size_t at = 4 + static_cast<size_t>(col) * 3;
      if (at + 2 > line.size()) break;
      const std::string cell = line.substr(at, 2);
      if (cell == "XX") cells[row + col] = nullptr;
      else if (std::isxdigit(static_cast<unsigned char>(cell[0])) && std::isxdigit(static_cast<unsigned char>(cell[1])))
        cells[row + col] = std::stoi(cell, nullptr, 16);
    }
  }
  json bytes = json::array();
  for (const auto& [address, value] : cells) bytes.push_back(value);
  return json{{"first", cells.empty() ? 0 : cells.begin()->first}, {"bytes", bytes}};
}

// A part of 16-bit registers (a power monitor) lists one per line,
// "RR: 0xVVVV": {"first","words"}; null when the text is no such list.
json WordTable(const std::string& text) {
  static const std::regex word("^([0-9a-f]{2}): 0x([0-9A-F]{4})$");
  std::map<int, int> cells;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, word)) cells[std::stoi(m[1].str(), nullptr, 16)] = std::stoi(m[2].str(), nullptr, 16);
  }
  if (cells.empty()) return nullptr;
  json words = json::array();
  for (const auto& [reg, value] : cells) words.push_back(value);
  return json{{"first", cells.begin()->first}, {"words", words}};
}

json Bytes(const std::vector<int64_t>& values) {
  json bytes = json::array();
  for (int64_t v : values) bytes.push_back(v);
  return bytes;
}

json FanState(sim::Board& board) {
  const sim::FanController& fan = board.fanController();
  return json{{"duty", fan.duty()},
              {"duty_percent", std::round(fan.duty() * 1000.0 / 255.0) / 10.0},
              {"rpm", std::round(fan.rpm())},
              {"stalled", fan.stalled()},
              {"celsius", fan.temperature()}};
}

bool LedOn(sim::Board& board, const char* role) {
  const sim::PinId pin = sim::PinFor(role);
  return !board.port(pin.port).level(pin.pin);  // lit while low
}

json HostState(sim::Board& board) {
  const sim::HostResetLines& lines = board.hostReset();
  using Cause = sim::HostResetLines::Cause;
  return json{{"running", lines.running()},
              {"stuck", lines.stuck()},
              {"storm", lines.resetStorm()},
              {"held_by_supervisor", lines.heldBySupervisor()},
              {"resets",
               {{"total", lines.resets().total()},
                {"supervisor", lines.resetsBy(Cause::Supervisor)},
                {"self", lines.resetsBy(Cause::Self)},
                {"power", lines.resetsBy(Cause::Power)}}},
              {"held_total_ns", lines.heldTotal()},
              {"boot_delay_ns", lines.bootDelay()}};
}

json Contents(sim::Board& board) {
  const auto& c = board.eeprom().contents();
  json bytes = json::array();
  for (uint8_t b : c) bytes.push_back(b);
  return bytes;
}

json RtcState(sim::Board& board) {
  const sim::RealTimeClock& rtc = board.rtc();
  return json{{"time", rtc.time().text()}, {"present", rtc.present()}, {"pulse", rtc.pulseEnabled()}};
}

json FlashState(sim::Board& board) {
  sim::FlashMemory& flash = board.flash();
  return json{{"blank", flash.blank()},
              {"holds_built_image", flash.holdsBuiltImage()},
              {"readout_protected", flash.readoutProtected()},
              {"write_protection", flash.writeProtection()}};
}

std::string I2cMode(const Args& a) {
  const std::string mode = a.word("mode");
  if (mode.size() != 1 || std::string("bwcis").find(mode) == std::string::npos)
    throw BadArgs{"mode: one of b, w, c, i, s"};
  return mode;
}

// One typed command: the console words its arguments make (without the
// command's name), and its result from the board and the command's output.
struct Typed {
  std::function<std::vector<std::string>(const Args&)> words;
  std::function<json(sim::Board&, const Args&, const std::string& output)> result;
};

const std::map<std::string, Typed>& TypedCommands() {
  using W = std::vector<std::string>;
  static const std::map<std::string, Typed> commands = {
      {"now",
       {[](const Args&) { return W{}; },
        [](sim::Board& b, const Args&, const std::string&) {
          return json{{"time_ns", b.now()}};
        }}},
      {"temp",
       {[](const Args& a) {
          if (!a.has("channel")) throw BadArgs{"temp needs channel (\"0x9A.1\" ... \"0x9C.4\", \"0x98\")"};
          if (!a.has("celsius")) return W{};  // a look at the channel only
          if (!a.at("celsius").is_number()) throw BadArgs{"celsius: a number"};
          return W{a.word("channel"), a.at("celsius").dump()};
        },
        [](sim::Board& b, const Args& a, const std::string&) {
          const std::string channel = a.word("channel");
          for (const sim::TraceValue& v : TracedValues()) {
            const std::string name = TemperatureChannelName(v.name);
            if (v.name.rfind("temp_", 0) == 0 && strcasecmp(name.c_str(), channel.c_str()) == 0)
              return json{{"channel", name}, {"celsius", v.read(b)}};
          }
          throw BadArgs{"channel: one of 0x9A.1 ... 0x9A.4, 0x9C.1 ... 0x9C.4, 0x98"};
        }}},
      {"fan",
       {[](const Args& a) {
          if (a.has("full_speed_rpm")) return W{"full-speed", a.word("full_speed_rpm")};
          if (a.has("lag_s")) return W{"lag", a.word("lag_s")};
          if (a.has("stalled")) return W{a.flag("stalled") ? "stall" : "run"};
          return W{};
        },
        [](sim::Board& b, const Args&, const std::string&) { return FanState(b); }}},
      {"leds",
       {[](const Args&) { return W{}; },
        [](sim::Board& b, const Args&, const std::string&) {
          const uint32_t c = b.rgbLed().color();
          return json{{"leds", {{"LD13", {{"on", LedOn(b, "LD13")}}}, {"LD14", {{"on", LedOn(b, "LD14")}}}}},
                      {"rgb", {{"r", (c >> 16) & 0xFF}, {"g", (c >> 8) & 0xFF}, {"b", c & 0xFF}}}};
        }}},
      {"host",
       {[](const Args& a) {
          if (a.has("action") && a.word("action") == "reset") return W{"reset"};
          if (a.has("stuck")) return W{"stuck", a.flag("stuck") ? "on" : "off"};
          if (a.has("storm")) return W{"storm", a.flag("storm") ? "on" : "off"};
          if (a.has("boot_delay_s")) {
            if (!a.at("boot_delay_s").is_number() || a.at("boot_delay_s").get<double>() < 0)
              throw BadArgs{"boot_delay_s: seconds, 0 or more"};
            char d[32];
            std::snprintf(d, sizeof d, "%.0fus", a.at("boot_delay_s").get<double>() * 1e6);
            return W{"boot-delay", d};
          }
          if (a.has("state")) {
            const json& st = a.at("state");
            if (st.is_string()) return W{"state", a.word("state")};
            if (!st.is_object() || st.empty()) throw BadArgs{"state: \"silent\", \"empty\" or {NAME: VALUE, ...}"};
            W w{"state"};
            for (const auto& [name, value] : st.items()) {
              if (!value.is_number_integer() || !IsWord(name)) throw BadArgs{"state: NAME: a whole number"};
              w.push_back(name + "=" + std::to_string(value.get<int64_t>()));
            }
            return w;
          }
          if (a.has("action")) throw BadArgs{"action: reset"};
          return W{};
        },
        [](sim::Board& b, const Args&, const std::string&) { return HostState(b); }}},
      {"eeprom",
       {[](const Args& a) {
          const std::string action = a.has("action") ? a.word("action") : "dump";
          if (action == "dump" || action == "blank") return W{action};
          if (action == "log") {
            W w{"log", "--json"};
            if (a.has("file")) w.push_back(a.word("file"));
            return w;
          }
          if (action == "load" || action == "save") {
            if (!a.has("file")) throw BadArgs{action + " needs file"};
            return W{action, a.word("file")};
          }
          throw BadArgs{"action: dump, log, blank, load or save"};
        },
        [](sim::Board& b, const Args& a, const std::string& out) {
          if (a.has("action") && a.word("action") == "log") return json::parse(out);
          return json{{"bytes", Contents(b)}};
        }}},
      {"status",
       {[](const Args&) { return W{"--json"}; },
        [](sim::Board&, const Args&, const std::string& out) { return json::parse(out); }}},
      {"rtc",
       {[](const Args& a) {
          if (a.has("set")) {
            const std::string t = a.text("set");
            const size_t blank = t.find(' ');
            if (blank == std::string::npos || !IsWord(t.substr(0, blank)) || !IsWord(t.substr(blank + 1)))
              throw BadArgs{"set: \"YYYY-MM-DD HH:MM:SS\""};
            return W{"set", t.substr(0, blank), t.substr(blank + 1)};
          }
          if (a.has("present")) return W{a.flag("present") ? "present" : "absent"};
          return W{};
        },
        [](sim::Board& b, const Args&, const std::string&) { return RtcState(b); }}},
      {"pulse",
       {[](const Args& a) {
          if (!a.has("on")) throw BadArgs{"pulse needs on (true or false)"};
          return W{a.flag("on") ? "on" : "off"};
        },
        [](sim::Board& b, const Args&, const std::string&) {
          return json{{"on", b.rtc().pulseEnabled()}};
        }}},
      {"boot0",
       {[](const Args& a) {
          if (a.has("high")) return W{a.flag("high") ? "high" : "low"};
          return W{};
        },
        [](sim::Board& b, const Args&, const std::string&) {
          return json{{"high", b.boot0()}};
        }}},
      {"flash",
       {[](const Args& a) {
          if (a.has("load")) return W{"load", a.word("load")};
          if (a.has("built") && a.flag("built")) return W{"built"};
          return W{};
        },
        [](sim::Board& b, const Args&, const std::string&) { return FlashState(b); }}},
      {"power-cycle",
       {[](const Args&) { return W{}; },
        [](sim::Board& b, const Args&, const std::string&) {
          return json{{"time_ns", b.now()}};
        }}},
      {"i2cget",
       {[](const Args& a) {
          if (!a.has("chip")) throw BadArgs{"i2cget needs chip (its 7-bit address)"};
          W w{"-y", "1", a.number("chip", 0, 0x7F)};
          if (a.has("register")) w.push_back(a.number("register", 0, 0xFF));
          if (a.has("mode")) {
            if (!a.has("register")) throw BadArgs{"mode needs register"};
            w.push_back(I2cMode(a));
          }
          if (a.has("length")) {
            if (!a.has("mode")) throw BadArgs{"length needs mode (i or s)"};
            w.push_back(std::to_string(std::stoi(a.number("length", 1, 32), nullptr, 16)));
          }
          return w;
        },
        [](sim::Board&, const Args& a, const std::string& out) {
          const std::vector<int64_t> values = HexTokens(out);
          if (a.has("mode") && a.word("mode") == "w" && values.size() == 1) return json{{"word", values[0]}};
          return json{{"bytes", Bytes(values)}};
        }}},
      {"i2cset",
       {[](const Args& a) {
          if (!a.has("chip") || !a.has("register") || !a.has("values") || !a.at("values").is_array() ||
              a.at("values").empty())
            throw BadArgs{"i2cset needs chip, register and values (a list of bytes)"};
          W w{"-y", "1", a.number("chip", 0, 0x7F), a.number("register", 0, 0xFF)};
          for (const json& v : a.at("values")) {
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFF)
              throw BadArgs{"values: whole numbers (bytes, or a word in mode w)"};
            w.push_back(std::to_string(v.get<int64_t>()));
          }
          const size_t n = a.at("values").size();
          if (a.has("mode")) w.push_back(I2cMode(a));
          else if (n > 1) w.push_back("i");
          return w;
        },
        [](sim::Board&, const Args&, const std::string&) { return json::object(); }}},
      {"i2cdump",
       {[](const Args& a) {
          if (!a.has("chip")) throw BadArgs{"i2cdump needs chip (its 7-bit address)"};
          W w{"-y"};
          if (a.has("first") || a.has("last")) {
            const std::string first = a.has("first") ? a.number("first", 0, 0xFF) : "0x00";
            const std::string last = a.has("last") ? a.number("last", 0, 0xFF) : "0xFF";
            w.push_back("-r");
            w.push_back(first + "-" + last);
          }
          w.push_back("1");
          w.push_back(a.number("chip", 0, 0x7F));
          w.push_back(a.has("mode") ? I2cMode(a) : "b");
          return w;
        },
        [](sim::Board&, const Args&, const std::string& out) { return ByteTable(out); }}},
      {"i2cdetect",
       {[](const Args&) {
          return W{"-y", "1"};
        },
        [](sim::Board&, const Args&, const std::string& out) {
          json found = json::array();
          for (const std::string& line : Lines(out)) {
            if (line.size() < 4 || line[2] != ':') continue;
            const int row = std::stoi(line.substr(0, 2), nullptr, 16);
            for (int col = 0; col < 16; ++col) {
              const size_t at = 4 + static_cast<size_t>(col) * 3;
              if (at + 2 > line.size()) break;
              const std::string cell = line.substr(at, 2);
              if (cell == "UU" || std::isxdigit(static_cast<unsigned char>(cell[0]))) found.push_back(row + col);
            }
          }
          return json{{"addresses", found}};
        }}},
      {"i2ctransfer",
       {[](const Args& a) {
          if (!a.has("messages") || !a.at("messages").is_array() || a.at("messages").empty())
            throw BadArgs{"i2ctransfer needs messages: [{\"address\":A,\"write\":[...]|\"read\":N}]"};
          W w{"-y", "1"};
          for (const json& m : a.at("messages")) {
            if (!m.is_object() || !m.contains("address")) throw BadArgs{"a message has an address"};
            const Args ma(m);
            const std::string address = ma.number("address", 0, 0x7F);
            if (m.contains("read")) {
              w.push_back("r" + std::to_string(std::stoi(ma.number("read", 1, 255), nullptr, 16)) + "@" + address);
            } else if (m.contains("write") && m["write"].is_array()) {
              w.push_back("w" + std::to_string(m["write"].size()) + "@" + address);
              for (const json& v : m["write"]) {
                if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFF)
                  throw BadArgs{"write: bytes 0 to 255"};
                w.push_back(std::to_string(v.get<int64_t>()));
              }
            } else {
              throw BadArgs{"a message has read (a count) or write (a list of bytes)"};
            }
          }
          return w;
        },
        [](sim::Board&, const Args&, const std::string& out) {
          return json{{"bytes", Bytes(HexTokens(out))}};
        }}},
      {"unlock",
       {[](const Args&) { return W{}; },
        [](sim::Board&, const Args&, const std::string& out) {
          const std::vector<int64_t> values = HexTokens(out);
          json r = json::object();
          if (!values.empty()) r["key"] = values[0];
          return r;
        }}},
      {"device",
       {[](const Args& a) {
          if (!a.has("bus") || !a.has("address"))
            throw BadArgs{"device needs bus (sensor, bus0, bus1, i2c1) and address (8-bit form)"};
          W w{a.word("bus"), a.number("address", 0, 0xFF)};
          if (a.has("present")) {
            w.push_back(a.flag("present") ? "present" : "absent");
          } else if (a.has("register") || a.has("values")) {
            if (!a.has("register") || !a.has("values") || !a.at("values").is_array())
              throw BadArgs{"set needs register and values (a list of bytes)"};
            w.push_back("set");
            w.push_back(a.number("register", 0, 0xFF));
            for (const json& v : a.at("values")) {
              if (!v.is_number_integer()) throw BadArgs{"values: bytes 0 to 255"};
              w.push_back(std::to_string(v.get<int64_t>()));
            }
          }
          return w;
        },
        [](sim::Board&, const Args& a, const std::string& out) {
          if (a.has("present") || a.has("register")) return json::object();
          json r = WordTable(out);
          if (r.is_null()) r = ByteTable(out);
          const std::vector<std::string> lines = Lines(out);
          if (!lines.empty()) r["name"] = lines[0];
          return r;
        }}},
      {"hotswap",
       {[](const Args& a) {
          if (a.has("boot_info")) return W{"boot-info", a.number("boot_info", 0, 0xFF)};
          if (a.has("present")) return W{a.flag("present") ? "present" : "absent"};
          if (a.has("no_ack"))
            return W{"no-ack", std::to_string(std::stoi(a.number("no_ack", 0, 1000000), nullptr, 16))};
          return W{};
        },
        [](sim::Board& b, const Args&, const std::string&) {
          std::ostringstream out, err;
          ConsoleContext state{b, out, [](sim::Nanos) {}, ""};
          state.err = &err;
          RunConsoleLine(state, "hotswap");
          const std::string text = out.str();
          json regs = json::object();
          static const std::regex reg("(0x[0-9A-F]{2}) = (0x[0-9A-F]{2})");
          for (auto it = std::sregex_iterator(text.begin(), text.end(), reg); it != std::sregex_iterator(); ++it)
            regs[(*it)[1].str()] = std::stoi((*it)[2].str(), nullptr, 16);
          std::smatch m;
          static const std::regex requests("(\\d+) reset request");
          const int n = std::regex_search(text, m, requests) ? std::stoi(m[1].str()) : 0;
          return json{{"present", b.hotSwapPins().present()}, {"registers", regs}, {"reset_requests", n}};
        }}},
      {"serial-mode",
       {[](const Args& a) {
          W w;
          if (a.has("baud")) w.push_back(std::to_string(std::stoi(a.number("baud", 1, 10000000), nullptr, 16)));
          if (a.has("format")) w.push_back(a.word("format"));
          return w;
        },
        [](sim::Board&, const Args&, const std::string& out) {
          std::smatch m;
          static const std::regex mode("(\\d+) Bd (\\w+)");
          json r{{"follows_chip", out.find("following the chip") != std::string::npos}};
          if (std::regex_search(out, m, mode)) {
            r["baud"] = std::stol(m[1].str());
            r["format"] = m[2].str();
          }
          return r;
        }}},
      {"serial",
       {[](const Args& a) {
          if (!a.has("line")) throw BadArgs{"serial needs line (the text typed before the line feed)"};
          const std::string line = a.text("line");
          if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
            throw BadArgs{"line: one line, without a line feed"};
          return W{};  // typed whole below, blanks and all
        },
        [](sim::Board&, const Args& a, const std::string&) {
          return json{{"typed", a.text("line")}};
        }}},
      {"monitor",
       {[](const Args& a) {
          if (!a.has("on")) throw BadArgs{"monitor needs on (true or false)"};
          return W{a.flag("on") ? "on" : "off"};
        },
        [](sim::Board&, const Args& a, const std::string&) {
          return json{{"on", a.flag("on")}};
        }}},
      {"trace",
       {[](const Args& a) {
          if (a.has("stop") && a.flag("stop")) return W{"stop"};
          if (!a.has("file") || !a.has("signals") || !a.at("signals").is_array() || a.at("signals").empty())
            throw BadArgs{"trace needs file and signals (a list of names), or stop: true"};
          W w{"start", a.word("file")};
          for (const json& v : a.at("signals")) {
            if (!v.is_string() || !IsWord(v.get<std::string>())) throw BadArgs{"signals: names"};
            w.push_back(v.get<std::string>());
          }
          return w;
        },
        [](sim::Board&, const Args& a, const std::string& out) {
          if (a.has("stop")) {
            std::smatch m;
            static const std::regex changes("(\\d+) changes");
            return json{{"changes", std::regex_search(out, m, changes) ? std::stol(m[1].str()) : 0}};
          }
          return json{{"file", a.word("file")}, {"signals", a.at("signals")}};
        }}},
      {"help",
       {[](const Args&) { return W{}; },
        [](sim::Board&, const Args&, const std::string&) {
          json list = json::array();
          for (const ConsoleCommand& c : ConsoleCommands())
            list.push_back({{"name", c.name}, {"usage", c.usage}, {"help", c.help}});
          return json{{"commands", list}};
        }}},
  };
  return commands;
}

// Commands whose result follows their named arguments: given as console
// words (argv) they answer with the output's lines.
bool WordsOnlyResult(const std::string& cmd) {
  return cmd == "temp" || cmd == "eeprom" || cmd == "status" || cmd == "device" || cmd == "serial" ||
         cmd == "monitor" || cmd == "trace";
}

}  // namespace

bool RunTypedCommand(ConsoleContext& ctx, const std::string& cmd, const json& args, ControlOutcome* outcome) {
  const ConsoleCommand* command = Find(cmd);
  if (command == nullptr) return false;
  const auto typed = TypedCommands().find(cmd);
  const Args named(args);
  std::vector<std::string> words;
  std::string error;
  try {
    if (args.contains("argv")) {
      if (!Words(args["argv"], &words, &error)) throw BadArgs{error};
    } else if (typed != TypedCommands().end()) {
      words = typed->second.words(named);
    }
  } catch (const BadArgs& bad) {
    outcome->code = "bad_args";
    outcome->message = bad.message;
    return true;
  } catch (const json::exception& e) {
    outcome->code = "bad_args";
    outcome->message = e.what();
    return true;
  }
  auto& out = static_cast<std::ostringstream&>(ctx.out);
  auto& err = static_cast<std::ostringstream&>(*ctx.err);
  std::string line = cmd;
  for (const std::string& w : words) line += " " + w;
  if (cmd == "serial" && !args.contains("argv")) line += " " + named.text("line");
  // A look at a temperature alone runs nothing.
  const bool look = cmd == "temp" && !args.contains("argv") && !args.contains("celsius");
  if (!look) RunConsoleLine(ctx, line);
  // The host's i2c-tools say their failures in their output, as i2c-tools do.
  if (!ctx.failed && cmd.rfind("i2c", 0) == 0) {
    for (const std::string& l : Lines(out.str())) {
      if (l.rfind("Error: ", 0) != 0) continue;
      outcome->code = "failed";
      outcome->message = l;
      return true;
    }
  }
  if (ctx.failed) {
    std::string message = err.str();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    outcome->code = message.rfind("usage: ", 0) == 0 ? "bad_args" : "failed";
    outcome->message = message;
    return true;
  }
  try {
    if (typed != TypedCommands().end() && !args.contains("argv"))
      outcome->result = typed->second.result(ctx.board, named, out.str());
    else if (typed != TypedCommands().end() && !WordsOnlyResult(cmd))
      outcome->result = typed->second.result(ctx.board, named, out.str());
    else outcome->result = json{{"lines", Lines(out.str())}};
  } catch (const BadArgs& bad) {
    outcome->code = "bad_args";
    outcome->message = bad.message;
  } catch (const json::exception& e) {
    outcome->code = "failed";
    outcome->message = std::string("the command's answer did not read as expected: ") + e.what();
  }
  return true;
}

json LogEntryJson(const eeprom_log::Entry& e) {
  return json{{"slot", e.slot},     {"day", e.day},         {"month", e.month},  {"hour", e.hour},
              {"minute", e.minute}, {"second", e.second},   {"code", e.code},    {"value", e.value},
              {"name", e.name},     {"meaning", e.meaning}, {"parity", e.parity}};
}

std::string LogEntryKey(const eeprom_log::Entry& e) { return LogEntryJson(e).dump(); }

const std::vector<sim::TraceValue>& TracedValues() {
  static const std::vector<sim::TraceValue> values = [] {
    std::vector<sim::PinId> pins;
    std::vector<sim::TraceValue> all, kept;
    std::string error;
    sim::ExpandTraceSignals({"values"}, &pins, &all, &error);
    for (const auto& v : all) {
      if (v.name.rfind("rgb_", 0) != 0) kept.push_back(v);
    }
    return kept;
  }();
  return values;
}

std::string TemperatureChannelName(const std::string& name) {
  // temp_9A_1 / temp_98
  std::string rest = name.substr(5);
  const size_t bar = rest.find('_');
  if (bar == std::string::npos) return "0x" + rest;
  return "0x" + rest.substr(0, bar) + "." + rest.substr(bar + 1);
}

}  // namespace simapp
