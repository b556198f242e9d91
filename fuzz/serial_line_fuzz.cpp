// The serial line driver and the command interpreter, fed bytes as they
// arrive on the port at 38400 Bd, with receive errors (parity, framing,
// noise) on chosen characters: byte 0xFE followed by a kind puts that error
// on the next character. Afterwards the firmware must not have been reset
// by its watchdog and must answer a "GetSwVer".
#include <string>

#include "devices/serial_terminal.h"
#include "fuzz_board.h"

namespace {

void TypeAndCheck(const uint8_t* data, size_t size) {
  sim::Board& board = fuzzboard::TheBoard();
  const int watchdogBefore = fuzzboard::WatchdogResets();
  sim::SerialTerminal& t = board.terminal();
  std::string typed;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE && i + 2 < size) {
      static constexpr sim::SerialLineError kKinds[] = {sim::SerialLineError::Parity, sim::SerialLineError::Framing,
                                                        sim::SerialLineError::Noise};
      t.injectReceiveError(t.charactersQueued() + typed.size(), kKinds[data[i + 1] % 3]);
      i += 1;
      continue;
    }
    typed += static_cast<char>(data[i]);
  }
  t.type(typed);
  fuzzboard::RunUntilSerialQuiet(10 * sim::kMilli, 30 * sim::kSecond);
  if (fuzzboard::WatchdogResets() != watchdogBefore) fuzzboard::Finding("the watchdog reset the supervisor");
  fuzzboard::ExpectAnswer("after the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return -1;  // a second of typing at most
  return fuzzboard::OnStartedBoard(data, size, TypeAndCheck);
}
