// board-sim's host commands as a script runs them: the printed line per host
// reset, the host's state, and the answers to arguments that do not fit.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "board_sim_process.h"
#include "scratch_dir.h"

namespace {

class BoardSimHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Runs the script on a fresh board (its own EEPROM file); returns stdout.
  // `failing`: the script holds commands that fail (it goes on; exit status 1).
  std::string run(const std::string& script, bool failing = false) {
    std::ofstream(dir_ + "/script.txt") << script;
    const boardsimtest::Run r = boardsimtest::RunToEnd(
        {"--virtual", "--keep-going", "--script", dir_ + "/script.txt", "--eeprom", dir_ + "/eeprom.bin"}, dir_);
    err_ = r.err;
    EXPECT_EQ(r.status, failing ? 1 : 0) << r.err;
    return r.out;
  }
  boardtest::ScratchDir scratch_{"board-sim-host"};
  std::string dir_ = scratch_.path();
  std::string err_;  // standard error of the last run: failed commands
};

bool Has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

TEST_F(BoardSimHostTest, ResetsAreReportedWithWhoAndHowLongPc7WasHeld) {
  const std::string out =
      run("run 2s\n"
          "host reset\n"
          "run 500ms\n"
          "host stuck on\n"
          "unlock\n"
          "i2cset -y 1 0x28 0x82 0x12\n"
          "run 2s\n"
          "host\n"
          "host stuck off\n"
          "run 300ms\n");
  EXPECT_TRUE(Has(out, "host: resets itself")) << out;
  EXPECT_NE(out.find("] host: reset by itself, PC7 held low for 5"), std::string::npos) << out;  // about 52 ms
  EXPECT_NE(out.find("] host: reset by the supervisor, PC7 held low for 0.0"), std::string::npos) << out;
  EXPECT_NE(out.find(" ms, stuck in reset\n"), std::string::npos) << out;
  EXPECT_TRUE(Has(out, "host: in reset (stuck)")) << out;
  EXPECT_TRUE(Has(out, "resets seen: 3 (by the supervisor 1, by itself 1, at power-on 1)")) << out;
  EXPECT_NE(out.find(" ms, running again\n", out.find("host stuck off")), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST_F(BoardSimHostTest, ArgumentsThatDoNotFitChangeNothing) {
  const std::string out =
      run("host state a=1 b=0x10\n"
          "host state c=1 d=4294967296\n"
          "host state e=-1\n"
          "host state =5\n"
          "host stuck maybe\n"
          "host boot-delay soon\n"
          "host\n",
          true);
  EXPECT_TRUE(Has(out, "host: debug state of 2 records")) << out;
  EXPECT_TRUE(Has(err_, "host: not NAME=VALUE with a 32-bit decimal or 0x value: d=4294967296")) << err_;
  EXPECT_TRUE(Has(err_, "host: not NAME=VALUE with a 32-bit decimal or 0x value: e=-1")) << err_;
  EXPECT_TRUE(Has(err_, "host: not NAME=VALUE with a 32-bit decimal or 0x value: =5")) << err_;
  EXPECT_NE(err_.find("usage: host ["), std::string::npos) << err_;
  // The state of the first command stands: the answer, two records of a name,
  // its 0 and four value bytes, the end mark.
  EXPECT_TRUE(Has(out, "debug state: 2 records, 14 bytes after the request")) << out;
  EXPECT_TRUE(Has(out, "boot delay: 50.000 ms")) << out;
}

}  // namespace
