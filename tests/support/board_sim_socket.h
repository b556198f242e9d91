// board-sim in virtual time with its host I2C socket, for the tests of the
// host's own tools: console lines typed on its standard input, host
// programs run against its socket through scripts/host-exec.sh.
#pragma once
#include <string>

#include "board_sim_process.h"

namespace boardsimtest {

class SocketBoard {
 public:
  // board-sim (--virtual unless `realTime`) with DIR/NAME.bin as its EEPROM
  // file and DIR/NAME.sock as its socket; false when it did not come up.
  bool start(const std::string& dir, const std::string& name, bool realTime = false);
  // Closes its input and waits: its exit status (see Finish).
  int finish(std::string* rest);

  // One console line, and what it printed (the line's echo left out).
  std::string console(const std::string& line);
  // The same in two steps, so that something else can run meanwhile.
  void type(const std::string& line);
  std::string printed(const std::string& line);

  // `command` (a shell command line) through scripts/host-exec.sh on this
  // board's socket: standard output and error together, and the exit status.
  std::string host(const std::string& command, int* status = nullptr) const;

  const std::string& socket() const { return socket_; }

 private:
  Process process_;
  std::string socket_;
  std::string pending_;  // output not yet taken
};

}  // namespace boardsimtest
