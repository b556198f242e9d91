// The host's side of the debug-state link at pin level: a serial target on
// PA15 (chip select, active low), PB3 (clock), PB5 (data from the
// supervisor) and PB4 (data to the supervisor). Mode 0, least significant bit
// first: the target takes a bit at each rising clock edge and puts out its
// next bit at each falling edge (the first bit of a session when chip select
// falls).
//
// After the request byte 0x10 it answers 0xAA and hands out its records: a
// name (1-127 characters and a 0 byte, or 128 characters without one), the
// value as four bytes, least significant first; an empty name ends the list.
// Faults: silent (the data line is left to the board's pull-up, so it reads
// high), an answer given byte for byte (garbage, names without terminator,
// any number of records), and the answer cut off after a number of bytes.
//
// It checks the master: data changing while the clock is high, chip select
// rising inside a byte, clock edges without chip select, and a session while
// the host is not held in reset.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/board_part.h"
#include "mcu/gpio.h"
#include "mcu/scheduler.h"
#include "recent_log.h"

namespace sim {

class HostDebugLink : public BoardPart {
 public:
  static constexpr uint8_t kRequest = 0x10;
  static constexpr uint8_t kAnswer = 0xAA;
  static constexpr size_t kNameMax = 128;

  struct Record {
    std::string name;
    uint32_t value = 0;
  };
  // One session: chip select low to high.
  struct Session {
    Nanos start = 0, end = 0;
    std::vector<uint8_t> received;  // bytes from the supervisor
    size_t bytes = 0;               // bytes exchanged (whole bytes)
    bool answered = false;          // the request came and the answer was offered
    size_t recordsHandedOut = 0;    // whole records the supervisor clocked out
  };

  HostDebugLink(Scheduler& scheduler, GpioPort& csPort, int csPin, GpioPort& port, int clkPin, int mosiPin,
                int misoPin);
  HostDebugLink(const HostDebugLink&) = delete;
  HostDebugLink& operator=(const HostDebugLink&) = delete;

  // The debug state the host hands out: the answer, the records, the end mark.
  void setRecords(std::vector<Record> records);
  const std::vector<Record>& records() const { return records_; }
  // No answer at all.
  void setSilent(bool silent) { silent_ = silent; }
  bool silent() const { return silent_; }
  // The bytes after the request exactly as given (the answer byte included).
  void setRawAnswer(std::vector<uint8_t> bytes);
  // Only the first `bytes` of the answer are sent; the line is let go after.
  void cutAnswerAfter(size_t bytes) { cutAfter_ = bytes; }
  size_t answerCutAfter() const { return cutAfter_; }  // SIZE_MAX: not cut
  // What the supervisor gets after the request byte (before any cut).
  const std::vector<uint8_t>& answer() const { return answer_; }

  // The last kSessionsKept sessions, oldest first; sessions().total() counts all.
  static constexpr size_t kSessionsKept = 16;
  const RecentLog<Session>& sessions() const { return sessions_; }
  void clearSessions() { sessions_.clear(); }
  std::vector<std::string> violations() const override { return violations_; }
  // Tells whether the host is held in reset (checked at every session).
  std::function<bool()> hostHeldInReset;

 private:
  Scheduler& sched_;
  GpioPort& csPort_;
  GpioPort& port_;
  int cs_, clk_, mosi_, miso_;
  int misoHandle_;
  std::vector<Record> records_;
  std::vector<uint8_t> answer_;
  std::vector<size_t> recordEnds_;  // offsets in answer_ where each record ends
  bool silent_ = false;
  size_t cutAfter_ = SIZE_MAX;

  bool selected_ = false;
  bool clkHigh_ = false;
  int bit_ = 0;
  uint8_t in_ = 0;
  size_t byteIndex_ = 0;  // 0 is the request byte
  bool requestSeen_ = false;
  RecentLog<Session> sessions_{kSessionsKept};
  std::vector<std::string> violations_;

  void onCs(bool level);
  void onClk(bool level);
  void onMosi(bool level);
  void presentBit();
  void violation(const std::string& what);
};

// "NAME=VALUE" with a decimal or 0x-hexadecimal 32-bit value; false when it
// does not fit (empty name, no '=', value out of range or not a number).
bool ParseDebugRecord(const std::string& text, HostDebugLink::Record* record);

}  // namespace sim
