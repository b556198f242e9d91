// The one simulated board of a fuzzer process, started once: every input
// runs in a child process forked from the started board (OnStartedBoard),
// so no input simulates the start again and inputs do not depend on each
// other. The child hands its coverage counters back before it ends, so the
// engine's feedback is the input's; the sanitizers run in the child. A
// broken expectation is a finding: it is printed and the child aborts, and
// so does the fuzzer process, which the engine reports with the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "devices/eeprom_24c02.h"

namespace fuzzboard {

// A fuzzer's input as a stream of bytes; past its end, zeros.
struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// The board, made and started (formatting a blank store) at the first call.
sim::Board& TheBoard();
// The store as the firmware's first start left it.
const sim::Eeprom24c02::Image& FormattedImage();
// What a fuzzer does with one input, on the started board.
using InputFunction = void (*)(const uint8_t* data, size_t size);
// Runs `input` on the input's bytes in a process forked from the board as
// it stands after its start on a formatted store (start-up and the clock
// read after it finished, the terminal's and the debug link's records
// cleared before), or at the start point the fuzzer chose. Returns when
// that process has given its result: 0, or -1 for an input over a
// megabyte; a process that aborted, crashed or threw makes this one abort.
// The input's coverage counts add to this process's; several calls for
// one input add up.
int OnStartedBoard(const uint8_t* data, size_t size, InputFunction input);
// Where every input's process starts: the started board (above), or the
// board powered off and on again (terminal and debug link cleared) at the
// moment its firmware's start-up first addresses the EEPROM, before it has
// read a byte of the store. A static initializer of the fuzzer chooses
// (returns true).
enum class StartPoint { Started, StoreRead };
bool ChooseStartPoint(StartPoint point);
// At the store-read start point: the store holds `image` (as if it had
// before the power-on); runs until start-up has finished.
void StartFromStore(const sim::Eeprom24c02::Image& image);
// In the input's process: up to 4096 bytes for the fuzzer process, which
// gets them from HandedBack() once OnStartedBoard has returned (empty when
// the input handed nothing back).
void HandBack(const uint8_t* data, size_t size);
std::vector<uint8_t> HandedBack();
// Forks the process that keeps the started board (the first
// OnStartedBoard does it otherwise; LLVMFuzzerInitialize does it early).
void ForkKeeper();
// Power cycle with `image` in the EEPROM, then run until start-up finished.
void FreshStart(const sim::Eeprom24c02::Image& image);
// Runs until start-up has finished (after a reset the input caused).
void WaitUntilStarted();
// Runs until the clock read after start-up is done (the host's bus is the
// window's again).
void WaitUntilHostBusFree();
// Runs until cond() holds (false: not within `timeout`), looking every
// `slice` of board time: unwatched in between, the board runs the
// firmware's polling loops in fast-forward, where a watched run
// (Board::runUntil) steps through every read. Stops at most `slice` after
// cond() first held: for conditions that stay true once they hold, where
// that much later is as good.
bool RunUntilLooking(const std::function<bool()>& cond, sim::Nanos timeout, sim::Nanos slice = sim::kMilli);
// Runs until the terminal has typed everything and the port has been quiet
// for `quiet` (at most `limit`).
void RunUntilSerialQuiet(sim::Nanos quiet, sim::Nanos limit);
// Ends any partial line, asks for the version and expects the answer.
void ExpectAnswer(const char* context);
// Counts of the board's resets by the watchdog since the board was made.
int WatchdogResets();
// The first complete line from the terminal that starts with `prefix`,
// nullptr while there is none.
const std::string* LineStartingWith(const std::string& prefix);
// Prints "finding: what" and aborts.
[[noreturn]] void Finding(const std::string& what);

}  // namespace fuzzboard
