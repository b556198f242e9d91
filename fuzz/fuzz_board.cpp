#include "fuzz_board.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/main_wdg.h"
#include "devices/host_debug_link.h"
#include "devices/serial_terminal.h"

namespace fuzzboard {

namespace {
constexpr sim::Nanos kStartLimit = 10 * sim::kSecond;
constexpr const char* kVersionAnswer = "SwVer KV8462 V1.27";

std::unique_ptr<sim::Board>& Holder() {
  static std::unique_ptr<sim::Board> board;
  return board;
}
sim::Eeprom24c02::Image& Formatted() {
  static sim::Eeprom24c02::Image image = sim::Eeprom24c02::blankImage();
  return image;
}
bool Started(sim::Board& board) {
  return board.runUntil([] { return InitAllPrevDone == 1; }, kStartLimit);
}
}  // namespace

void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

sim::Board& TheBoard() {
  auto& board = Holder();
  if (!board) {
    board = std::make_unique<sim::Board>();
    if (!Started(*board)) Finding("the board does not start on a blank store");
    board->runFor(2 * sim::kSecond);  // the clock read and the format are done
    Formatted() = board->eeprom().contents();
  }
  return *board;
}

const sim::Eeprom24c02::Image& FormattedImage() {
  TheBoard();
  return Formatted();
}

void FreshStart(const sim::Eeprom24c02::Image& image) {
  sim::Board& board = TheBoard();
  board.eeprom().setContents(image);
  board.powerCycle();
  board.terminal().clearReceived();
  board.hostDebug().clearSessions();
  if (!Started(board)) Finding("no start-up within 10 s of a power-on");
}

void WaitUntilHostBusFree() {
  if (!TheBoard().runUntil([] { return GetSystemClock == 0; }, kStartLimit))
    Finding("the clock read after start-up does not end");
}

void RunUntilSerialQuiet(sim::Nanos quiet, sim::Nanos limit) {
  sim::Board& board = TheBoard();
  sim::SerialTerminal& t = board.terminal();
  const sim::Nanos end = board.now() + limit;
  while (board.now() < end) {
    const sim::Nanos lastByte = t.received().empty() ? 0 : t.received().back().time;
    if (!t.typing() && board.now() - lastByte >= quiet) return;
    board.runFor(quiet / 4);
  }
}

void ExpectAnswer(const char* context) {
  sim::Board& board = TheBoard();
  sim::SerialTerminal& t = board.terminal();
  t.typeLine("");
  RunUntilSerialQuiet(50 * sim::kMilli, 5 * sim::kSecond);
  t.clearReceived();
  t.typeLine("GetSwVer");
  const bool answered = board.runUntil(
      [&t] {
        for (const auto& line : t.lines()) {
          if (line.text == kVersionAnswer) return true;
        }
        return false;
      },
      2 * sim::kSecond);
  if (!answered) Finding(std::string("no answer to GetSwVer ") + context + ", got: " + t.receivedText().substr(0, 200));
}

const std::string* LineStartingWith(const std::string& prefix) {
  for (const auto& l : TheBoard().terminal().lines()) {
    if (l.text.compare(0, prefix.size(), prefix) == 0) return &l.text;
  }
  return nullptr;
}

int WatchdogResets() {
  int n = 0;
  for (const auto& r : TheBoard().resets()) n += r.cause == sim::ResetCause::Watchdog;
  return n;
}

}  // namespace fuzzboard
