#include "control_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "board.h"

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

}  // namespace

bool RunTypedCommand(ConsoleContext& ctx, const std::string& cmd, const json& args, ControlOutcome* outcome) {
  const ConsoleCommand* command = Find(cmd);
  if (command == nullptr) return false;
  std::vector<std::string> words;
  std::string error;
  if (args.contains("argv") && !Words(args["argv"], &words, &error)) {
    outcome->code = "bad_args";
    outcome->message = error;
    return true;
  }
  std::string line = cmd;
  for (const std::string& w : words) line += " " + w;
  auto& out = static_cast<std::ostringstream&>(ctx.out);
  auto& err = static_cast<std::ostringstream&>(*ctx.err);
  RunConsoleLine(ctx, line);
  if (ctx.failed) {
    std::string message = err.str();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    outcome->code = message.rfind("usage: ", 0) == 0 ? "bad_args" : "failed";
    outcome->message = message;
    return true;
  }
  outcome->result = json{{"lines", Lines(out.str())}};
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
