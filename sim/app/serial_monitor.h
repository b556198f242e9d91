// The serial monitor of board-sim: every line the board's serial port sends
// is printed as "[SECONDS] < TEXT", every line typed to it (by `serial` or
// by a client on the pseudo-terminal) as "[SECONDS] > TEXT"; control
// characters are shown as \r, \t or \xNN. `monitor on|off` and --monitor
// switch it. With --virtual and the monitor off, the port's lines are
// printed as the transcript "[SECONDS] TEXT" as before.
#pragma once
#include <cstdio>
#include <string>

#include "board.h"

namespace simapp {

class SerialMonitor {
 public:
  // `transcript`: print the port's lines even while the monitor is off.
  SerialMonitor(sim::Board& board, std::FILE* out, bool transcript);
  ~SerialMonitor();
  SerialMonitor(const SerialMonitor&) = delete;
  SerialMonitor& operator=(const SerialMonitor&) = delete;
  void setOn(bool on) { on_ = on; }
  bool on() const { return on_; }

 private:
  sim::Board& board_;
  std::FILE* out_;
  bool transcript_;
  bool on_ = false;
  std::string typed_;  // typed since the last line feed
};

// "\r" for a carriage return and so on: the line as one printable line.
std::string Printable(const std::string& text);

}  // namespace simapp
