// The control console of board-sim: line-based commands on standard input
// (or a script). Each subsystem registers its commands from its own file with
// a static ConsoleCommandRegistration, so the command table has no central list.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"

namespace simapp {

struct ConsoleContext {
  sim::Board& board;
  std::ostream& out;
  // Runs the board for a duration, pacing it in real-time mode.
  std::function<void(sim::Nanos)> run;
  // The command's line after the command word, blanks kept (serial TEXT).
  std::string argText;
  // Where error messages go (board-sim: standard error); `out` when null.
  std::ostream* err = nullptr;
  // Set by error(): the last line's command failed (a script stops there).
  bool failed = false;
  std::ostream& error() {
    failed = true;
    return err != nullptr ? *err : out;
  }
};

// Returns false when the arguments do not fit; the console then prints the usage.
using ConsoleHandler = std::function<bool(ConsoleContext&, const std::vector<std::string>& args)>;

struct ConsoleCommand {
  std::string name;
  std::string usage;  // e.g. "run DURATION"
  std::string help;   // one line
  ConsoleHandler handler;
};

std::vector<ConsoleCommand>& ConsoleCommands();

// One line of the control console: blank lines and # comments are skipped,
// "quit" ends the console, anything else runs its command (an unknown
// command or wrong arguments print a message, and the console goes on).
// ctx.failed tells whether the line's command failed.
enum class ConsoleResult { Continue, Quit };
ConsoleResult RunConsoleLine(ConsoleContext& ctx, const std::string& line);

// Tab completion of a console line: the candidates for the word `partial`
// that follows `before` (the line up to it). The first word is a command
// name (help's word too); a command's further words are the literal words
// of its usage ("flash [load FILE|built]": load, built). `*files` is set
// where the word may be a file name instead (the usage has FILE or PATH)
// and no literal word fits.
std::vector<std::string> CompleteConsoleWord(const std::string& before, const std::string& partial, bool* files);

// "250ms", "10s", "1.5s", "500us", "2min".
bool ParseDuration(const std::string& text, sim::Nanos* duration);

struct ConsoleCommandRegistration {
  ConsoleCommandRegistration(std::string name, std::string usage, std::string help, ConsoleHandler handler) {
    ConsoleCommands().push_back({std::move(name), std::move(usage), std::move(help), std::move(handler)});
  }
};

}  // namespace simapp
