// The serial console of board-sim outside the program: the service
// terminal's line bridged to a pseudo-terminal (for tio, picocom, screen or
// pyserial at 38400 8O1) or to the program's own standard input and output.
#pragma once
#include <string>

namespace sim {
class SerialTerminal;
}

namespace simapp {

class SerialBridge {
 public:
  ~SerialBridge();
  // A new pseudo-terminal; path() names its device. False with a reason.
  bool openPty(std::string* error);
  // Standard input feeds the port, what the port sends goes to standard output.
  void useStdio();
  const std::string& path() const { return path_; }
  // Descriptor to poll for input from the user's side, or -1.
  int inputFd() const { return inputFd_; }
  bool inputClosed() const { return inputClosed_; }

  // Wires the terminal's received bytes to the user's side.
  void attach(sim::SerialTerminal& terminal);
  // Reads what the user's side typed (non-blocking) and types it on the
  // line, at the baud rate the pseudo-terminal's client set.
  void pump();

 private:
  sim::SerialTerminal* terminal_ = nullptr;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int slaveFd_ = -1;  // held open: the pty stays usable between clients
  bool ownsFds_ = false;
  bool inputClosed_ = false;
  std::string path_;
  unsigned clientBaud_ = 0;
  void followClientBaud();
};

}  // namespace simapp
