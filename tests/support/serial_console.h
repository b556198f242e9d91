// Serial console helpers for board scenarios: a board whose start-up banner
// has arrived, typing lines on the service terminal, holding the main loop
// while the receive interrupt fills the ring, and reading the ring.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/serial_terminal.h"

namespace serialtest {

constexpr sim::Nanos kReplyTimeout = 200 * sim::kMilli;
// Start-up up to the banner, a first start formatting the store included.
constexpr sim::Nanos kBannerTimeout = 5 * sim::kSecond;

// Runs until the version banner has arrived (the terminal's first line).
bool WaitForBanner(sim::Board& board, sim::Nanos timeout = kBannerTimeout);
// Runs until the terminal holds `count` lines; false on time-out.
bool WaitForLines(sim::Board& board, size_t count, sim::Nanos timeout = kReplyTimeout);
// Types the line and a line feed, then runs until the typing is done and
// `settle` has passed; returns the lines received meanwhile.
std::vector<std::string> Exchange(sim::Board& board, const std::string& line, sim::Nanos settle = 50 * sim::kMilli);
// Types `text` while the main loop is held up in a delay, so that nothing
// is consumed; returns with the loop still at that point of its pass.
void TypeWithMainLoopHeld(sim::Board& board, const std::string& text);
// The complete lines waiting in SerialHost, oldest first.
std::vector<std::string> WaitingLines();
// Every index, count and size of SerialHost in range and the never-written
// byte of every slot 0; a description of the first breach otherwise.
std::string RingBreach();

}  // namespace serialtest

// A started board whose version banner has arrived; the terminal is cleared.
class SerialBoardTest : public StartedBoardTest {
 protected:
  void SetUp() override;
  sim::SerialTerminal& terminal() { return board->terminal(); }
  std::vector<std::string> exchange(const std::string& line, sim::Nanos settle = 50 * sim::kMilli) {
    return serialtest::Exchange(*board, line, settle);
  }
};
