#include "board_fixture.h"

#include "core/main_wdg.h"

namespace boardtest {

namespace {
sim::BoardOptions& Options() {
  static sim::BoardOptions options;  // set from other units' static initialisers
  return options;
}
}  // namespace

void SetBoardOptions(const sim::BoardOptions& options) { Options() = options; }
const sim::BoardOptions& NewBoardOptions() { return Options(); }
std::string BuiltChipImage() { return std::string(SOURCE_DIR) + "/build/chip/supervisor.elf"; }

bool WaitUntilStarted(sim::Board& board, sim::Nanos timeout) {
  return board.runUntil([&] { return FirmwareValue(board, "InitAllPrevDone", InitAllPrevDone) == 1; }, timeout);
}

bool WaitUntilHostBusFree(sim::Board& board, sim::Nanos timeout) {
  return board.runUntil([&] { return FirmwareValue(board, "GetSystemClock", GetSystemClock) == 0; }, timeout);
}

std::vector<std::string> ViolationMismatches(const std::vector<std::string>& seen,
                                             const std::vector<std::string>& expected) {
  const auto matches = [](const std::string& line, const std::string& text) {
    return line.find(text) != std::string::npos;
  };
  std::vector<std::string> out;
  for (const std::string& e : expected) {
    bool found = false;
    for (const std::string& v : seen) found = found || matches(v, e);
    if (!found) out.push_back("expected a violation with \"" + e + "\", none recorded");
  }
  for (const std::string& v : seen) {
    bool declared = false;
    for (const std::string& e : expected) declared = declared || matches(v, e);
    if (!declared) out.push_back("violation: " + v);
  }
  return out;
}

CheckedBoard::~CheckedBoard() {
  for (const std::string& m : ViolationMismatches(violations(), expected_)) ADD_FAILURE() << m;
}

}  // namespace boardtest

void BoardTest::TearDown() {
  if (board) {
    for (const std::string& m : boardtest::ViolationMismatches(board->violations(), expectedViolations_)) {
      ADD_FAILURE() << m;
    }
  }
  board.reset();
}

void StartedBoardTest::SetUp() {
  BoardTest::SetUp();
  ASSERT_TRUE(boardtest::WaitUntilStarted(*board)) << "start-up did not finish";
}
