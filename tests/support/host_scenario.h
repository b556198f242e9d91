// The host's life for board scenarios: it boots, reports progress over its
// I2C bus, hangs, resets itself, announces or requests reboots and carries
// a debug state; the supervisor's reactions are read back from the register
// window, the event log, the pins and the serial line.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/host_debug_link.h"
#include "devices/host_reset_lines.h"
#include "register_window.h"
#include "serial_console.h"
#include "store_scenario.h"

class HostLife {
 public:
  explicit HostLife(sim::Board& board) : board_(board), window_(board) {}

  RegisterWindowClient& window() { return window_; }
  sim::HostResetLines& lines() { return board_.hostReset(); }
  sim::HostDebugLink& debug() { return board_.hostDebug(); }

  // ---- the host's software, over its I2C bus
  // Each write returns once the supervisor has taken its trigger, as a host
  // that waits for the effect of one write before the next.
  void reportProgress(uint8_t value);
  void completeBoot(uint8_t value = 0x85) { reportProgress(value); }
  void announceReboot(uint8_t reason) { window_.write(132, {reason}); }
  // Unlocked writes of protected or triggering registers.
  // Returns the host's transfer status.
  int writeUnlocked(uint8_t offset, uint8_t value);
  int requestReboot(uint8_t reason) { return writeUnlocked(130, reason); }
  int setTimeOut(uint8_t seconds) { return writeUnlocked(160, seconds); }
  int serviceCommand(uint8_t command) { return writeUnlocked(192, command); }
  int watchdogControl(uint8_t value) { return writeUnlocked(177, value); }
  uint8_t reg(uint8_t offset) { return window_.readByte(offset); }
  // Mode and remaining countdown as offset 251 shows them (-1 stopped).
  uint8_t watchdogMode() { return window_.readByte(251); }
  int32_t kernelTimer();

  // ---- the host itself
  void resetItself() {
    markResets();
    lines().resetSelf();
  }
  // Runs until the host is out of reset and the supervisor's sequence is over.
  bool waitRunning(sim::Nanos timeout = 5 * sim::kSecond);
  // Runs until `count` host resets since the last action (or markResets) are
  // over: the host running again and the supervisor's sequence ended.
  bool waitForResets(size_t count, sim::Nanos timeout);
  void markResets() { mark_ = resetsSeen(); }
  size_t resetsSeen() const { return board_.hostReset().resets().total(); }
  const sim::HostResetLines::Reset& lastReset() const { return board_.hostReset().resets().back(); }

  // ---- the supervisor's side
  std::vector<storetest::StoredEntry> log() const { return storetest::EntriesOldestFirst(board_.eeprom().contents()); }
  // Every violation the board's models recorded so far (Board::violations()).
  std::vector<std::string> violations();

 private:
  sim::Board& board_;
  RegisterWindowClient window_;
  size_t mark_ = 0;
  void waitTaken(uint8_t offset);
};

// Records: name i as "vI", value i.
std::vector<sim::HostDebugLink::Record> NumberedRecords(size_t count, size_t nameLength = 2);

// A started board with the host running, its serial console ready; host()
// is the host's life. Tear-down checks the board as every rung does.
class HostBoardTest : public SerialBoardTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  HostLife& host() { return *life_; }

 private:
  std::unique_ptr<HostLife> life_;
};
