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
  // Standard input feeds the port, what the port sends goes to standard
  // output; the descriptor flags of standard input are restored at the end.
  void useStdio();
  // Any pair of descriptors (input made non-blocking, not closed here).
  void useDescriptors(int input, int output);
  const std::string& path() const { return path_; }
  // Descriptor to poll for input from the user's side, or -1: none, or
  // the port is still behind with what was read (see pump).
  int inputFd() const;
  bool inputClosed() const { return inputClosed_; }

  // Wires the terminal's received bytes to the user's side.
  void attach(sim::SerialTerminal& terminal);
  // Reads what the user's side typed (non-blocking) and types it on the
  // line, at the baud rate the pseudo-terminal's client set. Reading pauses
  // while more than kBacklog characters wait for the port, as a real line's
  // sender waits: what arrives faster than the line takes it stays with the
  // sender (the pipe or the pty fills), not in memory here.
  static constexpr size_t kBacklog = 256;
  void pump();
  size_t backlog() const;

 private:
  sim::SerialTerminal* terminal_ = nullptr;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int slaveFd_ = -1;  // held open: the pty stays usable between clients
  bool ownsFds_ = false;
  bool inputClosed_ = false;
  int restoreFlagsFd_ = -1;  // standard input's flags as they were
  int savedFlags_ = 0;
  std::string path_;
  unsigned clientBaud_ = 0;
  void followClientBaud();
};

}  // namespace simapp
