// board-sim as a process for the program's tests: started with its standard
// input, output and error on pipes, the user's state directory replaced by
// the test's own (every run names its own --eeprom file as well).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace boardsimtest {

struct Process {
  pid_t pid = -1;
  int in = -1;   // its standard input (write end)
  int out = -1;  // its standard output (read end)
  int err = -1;  // its standard error (read end)
};

// How a run's standard streams and command line are set up.
struct StartOptions {
  std::string inputFile;             // its standard input is this file (a pipe when empty)
  bool errorToOutput = false;        // its standard error goes to its output, in order (as 2>&1)
  std::vector<std::string> wrapper;  // a program (and its arguments) that runs board-sim, e.g. setpriv
};

// The board-sim program of this build (BINARY_DIR/sim/app/board-sim).
std::string Program();

// Starts BINARY_DIR/sim/app/board-sim with `args`; XDG_STATE_HOME and
// XDG_RUNTIME_DIR (the default host I2C socket) are `stateDir`.
Process Start(const std::string& binaryDir, const std::vector<std::string>& args, const std::string& stateDir,
              const StartOptions& options = {});
// Reads from `fd` until `text` has appeared in `*got` or `seconds` passed.
bool ReadUntil(int fd, const std::string& text, std::string* got, double seconds);
// Closes its input, reads its output and error to the end and waits: the
// exit status, 128 + signal, or -1 when it had to be killed after `seconds`.
int Finish(Process& p, std::string* out, std::string* err, double seconds);

// A whole run: its exit status as Finish gives it and what it printed.
struct Run {
  int status = -1;
  std::string out, err;  // err stays empty with errorToOutput
};
// Starts this build's board-sim as Start does and finishes it at once (its
// standard input ends at once, unless the options name a file): killed
// after `seconds`.
Run RunToEnd(const std::vector<std::string>& args, const std::string& stateDir, const StartOptions& options = {},
             double seconds = 120);

}  // namespace boardsimtest
