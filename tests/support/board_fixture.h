// Board scenario harness for GoogleTest: a fresh board per test, powered on
// at its first run, checked in tear-down.
//
// The fixture ladder (each rung a fixture class, each adds one step):
//   BoardTest          a fresh board; tear-down fails the test on any check
//                      failure the board recorded (Board::violations())
//                      unless the scenario declared it with expectViolation.
//   StartedBoardTest   ... run until the firmware's start-up has finished
//                      (WaitUntilStarted).
//   HostWindowTest     ... and the clock read after it, so that the host's
//                      I2C bus is the slave's again (WaitUntilHostBusFree);
//                      window() is the host's client of the register window
//                      (register_window.h).
//   SerialBoardTest    ... the version banner on the service terminal
//                      (WaitForBanner); exchange() types a line
//                      (serial_console.h).
//   HostBoardTest      ... and the host out of reset; host() acts out the
//                      host's life (host_scenario.h).
// Store scenarios use the helpers of store_scenario.h on any rung. A test
// that needs boards of its own makes them as boardtest::CheckedBoard.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "board.h"

namespace boardtest {

// ---- the core of the boards the fixtures make: the linked firmware
// (default) or a chip image on the emulated Cortex-M0. A test program that
// runs its scenarios on the emulated chip sets it once, before its tests.
void SetBoardOptions(const sim::BoardOptions& options);
const sim::BoardOptions& NewBoardOptions();
// The chip image the chip build made (build/chip/supervisor.elf). Called
// inside a test, it fails the test, saying why, when the image is missing or
// older than a firmware source it is built from (a firmware change without
// `cmake --build --preset chip` would otherwise be tested on the old image);
// a board made from it (NewBoardOptions) is checked the same way.
std::string BuiltChipImage();
// The raw flash image of the same build (build/chip/supervisor.bin), checked
// the same way.
std::string BuiltChipBinary();
// Empty when `image` exists and is no older than any source of the chip
// build under `sourceDir`/firmware (the host's glue, platform/sim, is not
// one); otherwise the reason, with the command that rebuilds the image.
std::string ChipImageOutdated(const std::string& image, const std::string& sourceDir);

// A firmware variable of the code the board runs: the linked firmware's
// own global, or the variable of that name in the emulated chip's RAM.
template <typename T>
T FirmwareValue(sim::Board& board, const char* name, const T& linked);

// ---- named waits; each returns false on time-out
constexpr sim::Nanos kStartTimeout = 10 * sim::kSecond;
// Start-up has finished (InitAll done; a first start formats the store).
bool WaitUntilStarted(sim::Board& board, sim::Nanos timeout = kStartTimeout);
// Start-up and the clock read after it are done: I2C1 is no longer master.
bool WaitUntilHostBusFree(sim::Board& board, sim::Nanos timeout = kStartTimeout);

// The check failures tear-down reports: each expected text no violation
// holds, and each violation no expected text matches (substring).
std::vector<std::string> ViolationMismatches(const std::vector<std::string>& seen,
                                             const std::vector<std::string>& expected);

// A board of its own for scenarios that make one (several boards in one
// test, a board per table row): on destruction it fails the test on any
// check failure not declared with expectViolation, as BoardTest does.
class CheckedBoard : public sim::Board {
 public:
  CheckedBoard() : sim::Board(NewBoardOptions()) {}
  explicit CheckedBoard(const sim::BoardOptions& options) : sim::Board(options) {}
  ~CheckedBoard();
  void expectViolation(const std::string& what) { expected_.push_back(what); }

 private:
  std::vector<std::string> expected_;
};

}  // namespace boardtest

#include "emu/emulated_core.h"

template <typename T>
T boardtest::FirmwareValue(sim::Board& board, const char* name, const T& linked) {
  if (sim::emu::EmulatedCore* core = board.emulatedCore()) return core->global<std::remove_cv_t<T>>(name);
  return linked;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { board = std::make_unique<sim::Board>(boardtest::NewBoardOptions()); }
  void TearDown() override;

  // Runs `seconds` of virtual time.
  void runSeconds(double seconds) { board->runFor(static_cast<sim::Nanos>(seconds * 1e9)); }
  void runMs(uint64_t ms) { board->runFor(ms * sim::kMilli); }

  // The scenario provokes a check failure on purpose: tear-down then
  // requires one whose text holds `what`, and accepts those only.
  void expectViolation(const std::string& what) { expectedViolations_.push_back(what); }

  std::unique_ptr<sim::Board> board;

 private:
  std::vector<std::string> expectedViolations_;
};

class StartedBoardTest : public BoardTest {
 protected:
  void SetUp() override;
};
