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
#include <string>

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
// cleared before). Returns when that
// process has ended: 0, or -1 for an input over a megabyte; a process that
// aborted, crashed or threw makes this one abort.
int OnStartedBoard(const uint8_t* data, size_t size, InputFunction input);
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
