// The control console's line loop and its basic commands: help, run,
// serial, power-cycle, quit.
#include "console.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "devices/serial_terminal.h"

namespace simapp {

std::vector<ConsoleCommand>& ConsoleCommands() {
  static std::vector<ConsoleCommand> commands;
  return commands;
}

bool ParseDuration(const std::string& text, sim::Nanos* duration) {
  size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) ++digits;
  if (digits == 0 || digits == text.size()) return false;
  double value = 0;
  try {
    size_t used = 0;
    value = std::stod(text.substr(0, digits), &used);
    if (used != digits) return false;
  } catch (...) {
    return false;
  }
  const std::string unit = text.substr(digits);
  double scale = 0;
  if (unit == "us") scale = 1e3;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "s") scale = 1e9;
  else if (unit == "min") scale = 60e9;
  else return false;
  const double ns = value * scale;
  if (!(ns >= 0) || ns > 1e18) return false;
  *duration = static_cast<sim::Nanos>(ns + 0.5);
  return true;
}

namespace {
std::string RestOfLine(const std::string& text);
}

static std::vector<std::string> SplitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

ConsoleResult RunConsoleLine(ConsoleContext& ctx, const std::string& rawLine) {
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#') return ConsoleResult::Continue;
  const std::vector<std::string> words = SplitWords(line);
  if (words[0] == "quit" || words[0] == "exit") return ConsoleResult::Quit;
  const auto& commands = ConsoleCommands();
  const auto it = std::find_if(commands.begin(), commands.end(), [&](const ConsoleCommand& c) { return c.name == words[0]; });
  if (it == commands.end()) {
    ctx.out << "unknown command: " << words[0] << " (help lists the commands)\n";
    ctx.out.flush();
    return ConsoleResult::Continue;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  ctx.argText = RestOfLine(line);
  if (!it->handler(ctx, args)) ctx.out << "usage: " << it->usage << "\n";
  ctx.out.flush();
  return ConsoleResult::Continue;
}

namespace {

// The text after the command word and the one blank that ends it.
std::string RestOfLine(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const size_t end = text.find_first_of(" \t", start);
  if (end == std::string::npos) return "";
  return text.substr(end + 1);
}

const ConsoleCommandRegistration kHelp(
    "help", "help", "lists the commands", [](ConsoleContext& ctx, const std::vector<std::string>&) {
      std::vector<const ConsoleCommand*> sorted;
      for (const auto& c : ConsoleCommands()) sorted.push_back(&c);
      std::sort(sorted.begin(), sorted.end(), [](const ConsoleCommand* a, const ConsoleCommand* b) { return a->name < b->name; });
      size_t width = 4;
      for (const auto* c : sorted) width = std::max(width, c->usage.size());
      for (const auto* c : sorted) {
        ctx.out << "  " << c->usage << std::string(width - c->usage.size() + 2, ' ') << c->help << "\n";
      }
      ctx.out << "  quit" << std::string(width - 2, ' ') << "ends board-sim (so does the end of input)\n";
      return true;
    });

const ConsoleCommandRegistration kRun(
    "run", "run DURATION", "runs the board for DURATION (us, ms, s, min: run 250ms, run 10s)",
    [](ConsoleContext& ctx, const std::vector<std::string>& args) {
      sim::Nanos duration = 0;
      if (args.size() != 1 || !ParseDuration(args[0], &duration)) return false;
      ctx.run(duration);
      return true;
    });

const ConsoleCommandRegistration kSerial(
    "serial", "serial TEXT", "types TEXT and a line feed on the serial port",
    [](ConsoleContext& ctx, const std::vector<std::string>& args) {
      // The text as written after the command word, blanks included.
      if (args.empty() && ctx.argText.empty()) return false;
      ctx.board.terminal().typeLine(ctx.argText);
      return true;
    });

const ConsoleCommandRegistration kPowerCycle(
    "power-cycle", "power-cycle", "switches the board off for 10 ms and on again",
    [](ConsoleContext& ctx, const std::vector<std::string>& args) {
      if (!args.empty()) return false;
      ctx.board.powerCycle();
      return true;
    });

}  // namespace

}  // namespace simapp
