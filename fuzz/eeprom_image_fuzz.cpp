// EEPROM images at start-up: whatever the store holds (a torn format, a
// corrupt header, log entries with bad parity, an index past the ring,
// over-temperature copies out of range), the firmware must start, answer on
// the serial line, and leave a store that a second start accepts: the
// second start changes at most what a start logs, it does not format again.
#include <string>

#include "fuzz_board.h"

namespace {
// A start appends at most a couple of log entries and moves the index; a
// format rewrites the header and the whole log area.
constexpr int kMostBytesASecondStartChanges = 16;
}  // namespace

namespace {
void StartTwice(const uint8_t* data, size_t size) {
  // Short inputs change the start of a formatted store; a full one is the image.
  sim::Eeprom24c02::Image image = fuzzboard::FormattedImage();
  for (size_t i = 0; i < size; ++i) image[i] = data[i];
  sim::Board& board = fuzzboard::TheBoard();
  const int watchdogBefore = fuzzboard::WatchdogResets();
  fuzzboard::FreshStart(image);  // start-up ends after a format the store needed
  fuzzboard::WaitUntilHostBusFree();
  if (fuzzboard::WatchdogResets() != watchdogBefore) fuzzboard::Finding("the watchdog reset the supervisor");
  fuzzboard::ExpectAnswer("after the first start");
  const sim::Eeprom24c02::Image afterFirst = board.eeprom().contents();

  fuzzboard::FreshStart(afterFirst);
  fuzzboard::WaitUntilHostBusFree();
  fuzzboard::ExpectAnswer("after the second start");
  const sim::Eeprom24c02::Image& afterSecond = board.eeprom().contents();
  int changed = 0;
  for (size_t i = 0; i < afterFirst.size(); ++i) changed += afterFirst[i] != afterSecond[i];
  if (changed > kMostBytesASecondStartChanges)
    fuzzboard::Finding("the second start rewrote " + std::to_string(changed) + " bytes of the store");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return -1;
  return fuzzboard::OnStartedBoard(data, size, StartTwice);
}
