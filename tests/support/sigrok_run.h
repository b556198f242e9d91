// Runs a command line (sigrok-cli and the like) for scenarios that check a
// recorded trace with a tool nobody here wrote: its output, its diagnostics
// (kept in a file) and its exit status.
#pragma once
#include <string>

namespace sigroktest {

struct CommandResult {
  std::string out, err;
  int status;
};

// `errFile` receives the command's standard error on the way.
CommandResult Command(const std::string& cmd, const std::string& errFile);

}  // namespace sigroktest
