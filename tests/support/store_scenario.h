// Helpers for scenarios of the persistent store: the EEPROM image as the
// board's documents describe it (default image, log entries, ring order),
// a pin-level decoder of the bit-banged buses, and the device checks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "board_fixture.h"
#include "devices/eeprom_24c02.h"

namespace storetest {

using Image = sim::Eeprom24c02::Image;

// The image a freshly formatted store holds (version 1.27).
Image FormattedImage();

struct StoredEntry {
  int second, minute, hour, day, month, code, value;
  bool parityBit;
  int onesInAll40Bits;
  bool empty() const { return hour == 31; }
};
StoredEntry EntryInSlot(const Image& image, int slot);
// The non-empty entries in ring order, oldest first, as the readout lists them.
std::vector<StoredEntry> EntriesOldestFirst(const Image& image);
// Puts this entry into slot `slot` of `image`, in place (parity made even).
void PutEntry(Image& image, int slot, int code, int value, int day = 1, int month = 1, int hour = 0, int minute = 0,
              int second = 0);

// A store in use, formatted by version major.minor: watchdog settings of its
// own (mode 3, 200 s), one entry (code 40, value 7) in slot 0, the index at 1
// and no restart reason, so a reformat is plain to see.
Image UsedStore(uint8_t major, uint8_t minor);

std::vector<std::string> Violations(sim::Board& board);

// Every violation the board recorded (Board::violations()); kept for
// scenarios written against it, as is RunUntilStarted (boardtest::WaitUntilStarted).
inline bool RunUntilStarted(sim::Board& board, sim::Nanos timeout = boardtest::kStartTimeout) {
  return boardtest::WaitUntilStarted(board, timeout);
}

// ---- pin-level decoding of a bit-banged bus from recorded pin histories
struct BusEvent {
  enum Kind { Start, Byte, Stop } kind;
  uint8_t byte = 0;
  bool ack = false;  // acknowledge bit low
  sim::Nanos time = 0;
  // Shortest and longest SCL period (rising edge to rising edge) among the
  // nine clocks of a byte.
  sim::Nanos minPeriod = 0, maxPeriod = 0;
};
using PinHistory = std::vector<std::pair<sim::Nanos, bool>>;
std::vector<BusEvent> DecodeBus(const PinHistory& scl, const PinHistory& sda, sim::Nanos from = 0);
// "S A0+ 10+ P" style text of the events: + acknowledged, - not.
std::string BusText(const std::vector<BusEvent>& events);

}  // namespace storetest
