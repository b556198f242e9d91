// The control console's line loop and its basic commands: help, run,
// serial, power-cycle, quit.
#include "console.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

#include "devices/serial_terminal.h"
#include "interrupt.h"

namespace simapp {

std::vector<ConsoleCommand>& ConsoleCommands() {
  static std::vector<ConsoleCommand> commands;
  return commands;
}

bool ParseDuration(const std::string& text, sim::Nanos* duration) {
  size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
    ++digits;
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
  *duration = static_cast<sim::Nanos>(std::llround(ns));
  return true;
}

namespace {
std::string RestOfLine(const std::string& text);
}

// Words are separated by blanks and every other white space character (form
// feed, vertical tab, carriage return); a line of only those is blank.
static bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

static std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    const size_t begin = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    if (at > begin) words.push_back(line.substr(begin, at - begin));
  }
  return words;
}

ConsoleResult RunConsoleLine(ConsoleContext& ctx, const std::string& rawLine) {
  ctx.failed = false;
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty() || words[0][0] == '#') return ConsoleResult::Continue;
  if (words[0] == "quit" || words[0] == "exit") return ConsoleResult::Quit;
  const auto& commands = ConsoleCommands();
  const auto it =
      std::find_if(commands.begin(), commands.end(), [&](const ConsoleCommand& c) { return c.name == words[0]; });
  if (it == commands.end()) {
    ctx.error() << "unknown command: " << words[0] << " (help lists the commands)\n";
    ctx.error().flush();
    return ConsoleResult::Continue;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  ctx.argText = RestOfLine(line);
  // A command's failure is its own message; the console goes on.
  try {
    if (!it->handler(ctx, args)) ctx.error() << "usage: " << it->usage << "\n";
  } catch (const std::exception& e) {
    ctx.error() << words[0] << ": " << e.what() << "\n";
  }
  ctx.out.flush();
  if (ctx.err != nullptr) ctx.err->flush();
  return ConsoleResult::Continue;
}

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

const ConsoleCommand* FindCommand(const std::string& name) {
  for (const auto& c : ConsoleCommands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> CompleteConsoleWord(const std::string& before, const std::string& partial, bool* files) {
  *files = false;
  const std::vector<std::string> words = SplitWords(before);
  std::vector<std::string> found;
  const auto offer = [&](const std::string& word) {
    if (StartsWith(word, partial) && std::find(found.begin(), found.end(), word) == found.end()) found.push_back(word);
  };
  if (words.empty() || (words.size() == 1 && words[0] == "help")) {
    for (const auto& c : ConsoleCommands()) offer(c.name);
    offer("quit");
  } else if (const ConsoleCommand* c = FindCommand(words[0])) {
    // The usage's words between blanks, brackets and bars: the lower-case
    // ones are literal, FILE and PATH stand for a file name.
    std::vector<std::string> tokens;
    std::string token;
    for (const char ch : c->usage.substr(c->name.size()) + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.') {
        token += ch;
      } else if (!token.empty()) {
        tokens.push_back(token);
        token.clear();
      }
    }
    const auto isFile = [](const std::string& t) { return t == "FILE" || t == "PATH"; };
    // A word the usage has a file after ("load FILE"): a file name comes next.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == words.back() && words.size() > 1 && isFile(tokens[i + 1])) {
        *files = true;
        return {};
      }
    }
    for (const std::string& t : tokens) {
      if (std::islower(static_cast<unsigned char>(t[0]))) offer(t);
    }
    *files = found.empty() && std::any_of(tokens.begin(), tokens.end(), isFile);
  }
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

constexpr sim::Nanos kLongestRun = 60 * 60 * sim::kSecond;

// The text after the command word and the one blank that ends it.
std::string RestOfLine(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  while (at < text.size() && !IsBlank(text[at])) ++at;
  if (at == text.size()) return "";
  return text.substr(at + 1);
}

// `text` in lines of at most `width` columns, each after `indent`.
std::string Wrapped(const std::string& text, size_t indent, size_t width) {
  std::string out, line;
  for (const std::string& word : SplitWords(text)) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

// A usage too long for one line, broken after a blank or a bar, the rest
// indented under it.
std::string WrappedUsage(const std::string& usage, size_t indent, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < usage.size()) {
    size_t end = usage.find_first_of(" |", at);
    end = end == std::string::npos ? usage.size() : end + 1;
    const std::string piece = usage.substr(at, end - at);
    at = end;
    const size_t lead = out.empty() ? indent : indent + 2;
    if (!line.empty() && lead + line.size() + piece.size() > width) {
      out += std::string(lead, ' ') + line + "\n";
      line.clear();
    }
    line += piece;
  }
  return out + std::string(out.empty() ? indent : indent + 2, ' ') + line + "\n";
}

// The list fits 80 columns: a usage too long for its column has its
// explanation on the lines below, and an explanation goes on over lines.
constexpr size_t kHelpWidth = 80;
constexpr size_t kUsageColumn = 30;

const ConsoleCommandRegistration kHelp(
    "help", "help [COMMAND]", "lists the commands, or explains one",
    [](ConsoleContext& ctx, const std::vector<std::string>& args) {
      if (args.size() > 1) return false;
      if (args.size() == 1) {
        if (args[0] == "quit" || args[0] == "exit") {
          ctx.out << "usage: quit\n" << Wrapped("ends board-sim (so does the end of input)", 2, kHelpWidth);
          return true;
        }
        const ConsoleCommand* c = FindCommand(args[0]);
        if (c == nullptr) {
          ctx.error() << "help: no command " << args[0] << " (help lists the commands)\n";
          return true;
        }
        ctx.out << WrappedUsage("usage: " + c->usage, 0, kHelpWidth) << Wrapped(c->help, 2, kHelpWidth);
        return true;
      }
      std::vector<const ConsoleCommand*> sorted;
      for (const auto& c : ConsoleCommands()) sorted.push_back(&c);
      std::sort(sorted.begin(), sorted.end(),
                [](const ConsoleCommand* a, const ConsoleCommand* b) { return a->name < b->name; });
      const auto entry = [&ctx](const std::string& usage, const std::string& help) {
        const std::string text = Wrapped(help, kUsageColumn, kHelpWidth);
        if (usage.size() + 4 <= kUsageColumn) {
          ctx.out << "  " << usage << text.substr(usage.size() + 2);
        } else {
          ctx.out << WrappedUsage(usage, 2, kHelpWidth) << text;
        }
      };
      for (const auto* c : sorted) entry(c->usage, c->help);
      entry("quit", "ends board-sim (so does the end of input)");
      ctx.out << "help COMMAND explains one command.\n";
      return true;
    });

const ConsoleCommandRegistration kRun(
    "run", "run DURATION", "runs the board for DURATION (us, ms, s, min: run 250ms, run 10s; at most 60min)",
    [](ConsoleContext& ctx, const std::vector<std::string>& args) {
      sim::Nanos duration = 0;
      if (args.size() != 1 || !ParseDuration(args[0], &duration)) return false;
      if (duration > kLongestRun) {
        // An hour of board time is minutes of host time in the fastest mode:
        // longer runs are asked for in several commands.
        ctx.error() << "run: " << args[0] << " is longer than 60min, the most one command runs\n";
        return true;
      }
      const sim::Nanos from = ctx.board.now();
      ctx.run(duration);
      if (InterruptRequested()) {
        ClearInterrupt();
        char stamp[96];
        // "\r": over the "^C" the terminal echoed.
        std::snprintf(stamp, sizeof stamp, "\rrun: stopped by Ctrl-C at %.3f s, after %.3f s of %s\n",
                      static_cast<double>(ctx.board.now()) / 1e9, static_cast<double>(ctx.board.now() - from) / 1e9,
                      args[0].c_str());
        ctx.out << stamp;
      }
      return true;
    });

const ConsoleCommandRegistration kSerial("serial", "serial TEXT", "types TEXT and a line feed on the serial port",
                                         [](ConsoleContext& ctx, const std::vector<std::string>& args) {
                                           // The text as written after the command word, blanks included.
                                           if (args.empty() && ctx.argText.empty()) return false;
                                           ctx.board.terminal().typeLine(ctx.argText);
                                           return true;
                                         });

const ConsoleCommandRegistration kPowerCycle("power-cycle", "power-cycle",
                                             "switches the board off for 10 ms and on again",
                                             [](ConsoleContext& ctx, const std::vector<std::string>& args) {
                                               if (!args.empty()) return false;
                                               ctx.board.powerCycle();
                                               return true;
                                             });

}  // namespace

}  // namespace simapp
