// The board at a glance: the `status` command's block (LEDs, RGB colour,
// fan, temperatures, host, kernel watchdog, the parts on each bus) and, with
// --status-line, the same in one line kept at the bottom of the terminal.
#pragma once
#include <chrono>
#include <string>

#include "board.h"

namespace simapp {

std::string StatusBlock(sim::Board& board);
// The same facts as one JSON object on one line (status --json).
std::string StatusJson(sim::Board& board);
std::string StatusSummary(sim::Board& board);

// The bottom row of the terminal on standard output holds the summary; the
// rows above scroll as before (a scroll region). The row is given back
// when the object goes.
class StatusLine {
 public:
  explicit StatusLine(sim::Board& board);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  // Draws the summary again, at most four times a second of wall time.
  // Also called every 100 ms of board time, so a long `run` keeps it live.
  void update();

 private:
  sim::Board& board_;
  uint64_t tick_ = 0;  // the scheduler event of the next board-time update
  void schedule();
  int rows_ = 0;
  std::chrono::steady_clock::time_point last_{};
  void setRegion();
};

}  // namespace simapp
