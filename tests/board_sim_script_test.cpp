// board-sim as scripts and pipes use it: the first failing command ends the
// run with exit status 1 (errors on standard error), --keep-going goes on
// but still says so in the status; --version; one board-sim per state file;
// the serial monitor, `status` and `eeprom log` in a transcript.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "board_sim_process.h"
#include "scratch_dir.h"

namespace {

class BoardSimScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  struct Run {
    int status;
    std::string out, err;
  };
  // board-sim with `args` (and its own --eeprom file), `input` on standard input.
  Run run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--eeprom");
    args.push_back(dir + "/eeprom.bin");
    boardsimtest::Process p = boardsimtest::Start(BINARY_DIR, args, dir);
    EXPECT_GT(p.pid, 0);
    if (!input.empty()) {
      EXPECT_EQ(write(p.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    Run r;
    r.status = boardsimtest::Finish(p, &r.out, &r.err, 120);
    return r;
  }
  std::string script(const std::string& text) {
    const std::string path = dir + "/session.txt";
    std::ofstream(path) << text;
    return path;
  }
  boardtest::ScratchDir scratch_{"board-sim-script-test"};
  std::string dir = scratch_.path();
};

TEST_F(BoardSimScriptTest, TheFirstFailingCommandEndsAScriptOrPipeUnlessKeepGoing) {
  const std::string text = "run 10ms\nrun soon\nrtc\nbogus\nrtc\n";
  struct Case {
    const char* what;
    bool fromScript;
    bool keepGoing;
    size_t rtcReplies;  // "rtc: " lines on standard output
    const char* said;   // on standard error
  };
  const Case cases[] = {
      {"script", true, false, 0, "board-sim: stopped at line 2 of "},
      {"pipe", false, false, 0, "board-sim: stopped at line 2 of standard input"},
      {"script, --keep-going", true, true, 2, "board-sim: a command failed (--keep-going went on)"},
      {"pipe, --keep-going", false, true, 2, "board-sim: a command failed (--keep-going went on)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--virtual"};
    if (c.keepGoing) args.push_back("--keep-going");
    if (c.fromScript) args.insert(args.end(), {"--script", script(text)});
    const Run r = run(args, c.fromScript ? "" : text);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("usage: run DURATION\n"), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << c.what << ": errors go to standard error\n" << r.out;
    size_t replies = 0;
    for (size_t at = 0; (at = r.out.find("\nrtc: ", at)) != std::string::npos; ++at) ++replies;
    EXPECT_EQ(replies, c.rtcReplies) << c.what << "\n" << r.out;
    EXPECT_EQ(r.err.find("unknown command: bogus") != std::string::npos, c.keepGoing) << c.what << "\n" << r.err;
  }
  const Run good = run({"--virtual", "--script", script("run 10ms\nrtc\n")});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
}

TEST_F(BoardSimScriptTest, VersionAndUnknownOptions) {
  const Run v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "board-sim, simulated board for the supervisor firmware KV8462 V1.27\n");
  const Run bad = run({"--frobnicate"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("board-sim: unknown option --frobnicate"), std::string::npos) << bad.err;
}

// A second board-sim on a state file in use is refused and changes nothing;
// once the first has ended, the file is free again.
TEST_F(BoardSimScriptTest, ASecondBoardSimOnTheSameStateFileIsRefused) {
  boardsimtest::Process first = boardsimtest::Start(BINARY_DIR, {"--virtual", "--eeprom", dir + "/eeprom.bin"}, dir);
  ASSERT_GT(first.pid, 0);
  ASSERT_EQ(write(first.in, "run 2s\n", 7), 7);
  std::string firstOut;
  ASSERT_TRUE(boardsimtest::ReadUntil(first.out, "SwVer", &firstOut, 60)) << firstOut;
  std::ifstream before(dir + "/eeprom.bin", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());

  const Run second = run({"--virtual"}, "serial SetLogEntry 40 1\nrun 1s\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "board-sim: " + dir +
                            "/eeprom.bin is in use by another board-sim; give this one a file of "
                            "its own (--eeprom FILE)\n");
  std::ifstream after(dir + "/eeprom.bin", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), image);

  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(first, &out, &err, 60), 0) << err;
  const Run third = run({"--virtual"}, "run 10ms\n");
  EXPECT_EQ(third.status, 0) << third.err;
}

TEST_F(BoardSimScriptTest, MonitorStatusAndTheDecodedLogInATranscript) {
  const Run r = run({"--virtual", "--script",
                     script("run 2s\nmonitor on\nserial SetLogEntry 40 7\nserial Get\\x\n run 200ms\nmonitor off\n"
                            "serial GetSwVer\nrun 200ms\nstatus\neeprom log\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* expected : {
           "] SwVer KV8462 V1.27\n",            // the transcript before the monitor
           "[2.000] > SetLogEntry 40 7\n",      // typed
           "[2.000] > Get\\\\x\n",              // a backslash shown as two
           "] < Ack\n",                         // sent by the port
           "] SwVer KV8462 V1.27\n> status\n",  // the transcript again after monitor off
           "\nLD13         ",
           "\nfan          duty 0x",
           "\nwatchdog     armed (time-out 120 s), countdown ",
           "\nbus1         EEPROM 0xA0 (8-bit) answers\n",
           "\nheader       version 1.27, valid\n",
           "free: free entry (\"SetLogEntry\"), value 7\n",
           "\nproblems     none\n",
       }) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n--- output:\n" << r.out;
  }
}

}  // namespace
