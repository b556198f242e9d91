// EEPROM images at start-up: whatever the store holds (a torn format, a
// corrupt header, log entries with bad parity, an index past the ring,
// over-temperature copies out of range), the firmware must start, answer on
// the serial line, and leave a store that a second start accepts: the
// second start changes at most what a start logs, it does not format again.
// Nor may the supervisor reset the host for what its store holds: after
// each start the host writes its boot progress (started, then complete)
// and no host reset follows within half a second; a sound watchdog
// setting allows 20 s at least, and one the store holds only torn (mode
// and time-out disagreeing) leaves the watchdog off.
//
// Inputs past 256 bytes go on after the second start: byte 256 is a kernel
// time-out the host sets (unlocked), byte 257 the byte of the store's
// writes that follow at which the power is lost (0xFF: none), so that the
// store may be left between the two bytes of the watchdog setting; the
// supervisor must start from it, and again not reset the host for it.
#include <string>
#include <vector>

#include "devices/eeprom_24c02.h"
#include "devices/host_reset_lines.h"
#include "devices/host_window_client.h"
#include "firmware/hostif/I2CRegisterMap.h"
#include "fuzz_board.h"

namespace {
// A start appends at most a couple of log entries and moves the index; a
// format rewrites the header and the whole log area.
constexpr int kMostBytesASecondStartChanges = 16;

// The host's boot progress after a start; the supervisor must not reset
// the host within half a second of it.
void ExpectNoHostReset(const char* when) {
  sim::Board& board = fuzzboard::TheBoard();
  fuzzboard::WaitUntilHostBusFree();
  const uint64_t before = board.hostReset().resets().total();
  const uint8_t mode = board.eeprom().contents()[2], timeOut = board.eeprom().contents()[3];
  sim::HostWindowClient window(board.host());
  window.write(RegBootProgress, {0x01});
  board.runFor(50 * sim::kMilli);
  window.write(RegBootProgress, {0x81});
  board.runFor(500 * sim::kMilli);
  if (board.hostReset().resets().total() != before)
    fuzzboard::Finding(std::string("the supervisor reset the host ") + when + " (store: watchdog mode " +
                       std::to_string(mode) + ", time-out " + std::to_string(timeOut) + ")");
}

// The host sets a kernel time-out; the power goes at store byte `cut`.
void SetTimeOutAndCut(uint8_t timeOut, uint8_t cut) {
  sim::Board& board = fuzzboard::TheBoard();
  sim::HostWindowClient window(board.host());
  fuzzboard::WaitUntilHostBusFree();
  uint32_t key = 0;
  if (!window.readKey(&key) || !window.answerKey(key).ok()) fuzzboard::Finding("the window does not unlock");
  const int restarts = board.restartCount();
  if (cut != 0xFF) board.eeprom().injectPowerLossAtWriteByte(cut % 4);
  window.write(RegKernelTimeOut, {timeOut});
  board.runFor(200 * sim::kMilli);  // the setting is stored
  board.eeprom().injectPowerLossAtWriteByte(-1);
  if (board.restartCount() != restarts) fuzzboard::WaitUntilStarted();
}
}  // namespace

namespace {
// Both starts are power-ons from the same point: the firmware's start-up
// about to read the store (the board before it is the same whatever the
// store holds), each in a process of its own; the first hands back the
// store it left, which the second starts from.
[[maybe_unused]] const bool kAtStoreRead = fuzzboard::ChooseStartPoint(fuzzboard::StartPoint::StoreRead);

void FirstStart(const uint8_t* data, size_t size) {
  // Short inputs change the start of a formatted store; a full one is the image.
  sim::Eeprom24c02::Image image = fuzzboard::FormattedImage();
  for (size_t i = 0; i < size && i < image.size(); ++i) image[i] = data[i];
  sim::Board& board = fuzzboard::TheBoard();
  const int watchdogBefore = fuzzboard::WatchdogResets();
  fuzzboard::StartFromStore(image);  // start-up ends after a format the store needed
  fuzzboard::WaitUntilHostBusFree();
  if (fuzzboard::WatchdogResets() != watchdogBefore) fuzzboard::Finding("the watchdog reset the supervisor");
  fuzzboard::ExpectAnswer("after the first start");
  const sim::Eeprom24c02::Image afterFirst = board.eeprom().contents();
  fuzzboard::HandBack(afterFirst.data(), afterFirst.size());
  ExpectNoHostReset("after a start");
}

// The input: the store the first start left, then the bytes past the image.
void SecondStart(const uint8_t* data, size_t size) {
  sim::Eeprom24c02::Image afterFirst;
  for (size_t i = 0; i < afterFirst.size(); ++i) afterFirst[i] = data[i];
  sim::Board& board = fuzzboard::TheBoard();
  fuzzboard::StartFromStore(afterFirst);
  fuzzboard::WaitUntilHostBusFree();
  fuzzboard::ExpectAnswer("after the second start");
  const sim::Eeprom24c02::Image& afterSecond = board.eeprom().contents();
  int changed = 0;
  for (size_t i = 0; i < afterFirst.size(); ++i) changed += afterFirst[i] != afterSecond[i];
  if (changed > kMostBytesASecondStartChanges)
    fuzzboard::Finding("the second start rewrote " + std::to_string(changed) + " bytes of the store");
  if (size < 258) return;
  SetTimeOutAndCut(data[256], data[257]);
  fuzzboard::ExpectAnswer("after a setting cut by a power loss");
  ExpectNoHostReset("after a setting cut by a power loss");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 258) return -1;
  fuzzboard::OnStartedBoard(data, size, FirstStart);
  std::vector<uint8_t> second = fuzzboard::HandedBack();
  if (second.size() != sim::Eeprom24c02::kSize) fuzzboard::Finding("the first start handed back no store");
  second.insert(second.end(), data + (size > 256 ? 256 : size), data + size);
  return fuzzboard::OnStartedBoard(second.data(), second.size(), SecondStart);
}
