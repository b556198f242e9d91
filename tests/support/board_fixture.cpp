#include "board_fixture.h"

#include <filesystem>
#include <system_error>

#include "core/main_wdg.h"

namespace boardtest {

namespace {
sim::BoardOptions& Options() {
  static sim::BoardOptions options;  // set from other units' static initialisers
  return options;
}

std::string BuiltChipImagePath() { return std::string(CHIP_BUILD_DIR) + "/supervisor.elf"; }

// Fails the running test when the built image is outdated. Outside a test
// (a static initialiser choosing the image) there is nothing to fail yet:
// the fixtures' NewBoardOptions checks again.
void CheckBuiltChipImage() {
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) return;
  static const std::string problem = ChipImageOutdated(BuiltChipImagePath(), SOURCE_DIR);
  if (!problem.empty()) ADD_FAILURE() << problem;
}

bool IsChipSource(const std::filesystem::path& path) {
  static const char* const kKinds[] = {".cpp", ".c", ".h", ".s", ".S", ".ld"};
  for (const char* kind : kKinds) {
    if (path.extension() == kind) return true;
  }
  return false;
}
}  // namespace

void SetBoardOptions(const sim::BoardOptions& options) { Options() = options; }
const sim::BoardOptions& NewBoardOptions() {
  if (!Options().chipImage.empty() && Options().chipImage == BuiltChipImagePath()) CheckBuiltChipImage();
  return Options();
}

std::string BuiltChipImage() {
  CheckBuiltChipImage();
  return BuiltChipImagePath();
}

std::string BuiltChipBinary() {
  CheckBuiltChipImage();
  return std::string(CHIP_BUILD_DIR) + "/supervisor.bin";
}

std::string ChipImageOutdated(const std::string& image, const std::string& sourceDir) {
  namespace fs = std::filesystem;
  const std::string rebuild = " (the chip image is built by: cmake --preset chip && cmake --build --preset chip)";
  std::error_code ec;
  const fs::file_time_type built = fs::last_write_time(image, ec);
  if (ec) return "no chip image at " + image + rebuild;
  const fs::path firmware = fs::path(sourceDir) / "firmware";
  const fs::path hostGlue = firmware / "platform" / "sim";
  fs::recursive_directory_iterator it(firmware, ec), end;
  if (ec) return "no firmware sources at " + firmware.string();
  for (; it != end; it.increment(ec)) {
    if (ec) return "cannot read the firmware sources: " + ec.message();
    if (it->path() == hostGlue) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || !IsChipSource(it->path())) continue;
    const fs::file_time_type changed = it->last_write_time(ec);
    if (!ec && changed > built) {
      return "the chip image " + image + " is older than " + it->path().string() +
             ": it does not hold the firmware as it is now" + rebuild;
    }
  }
  return "";
}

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
