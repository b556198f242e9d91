// board-sim's serial console outside the program (standard input/output):
// piped input reaches the board in both time modes, the caller's descriptor
// is left as it was, the port's backlog stays bounded, and the console is
// served while a host transfer runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "board_fixture.h"
#include "board_sim_process.h"
#include "devices/serial_terminal.h"
#include "scratch_dir.h"
#include "serial_pty.h"

namespace {

class BoardSimSerialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string script(const std::string& lines) {
    const std::string path = dir_ + "/script.txt";
    std::ofstream(path) << lines;
    return path;
  }
  boardtest::ScratchDir scratch_{"board-sim-serial"};
  std::string dir_ = scratch_.path();
};

}  // namespace

TEST_F(BoardSimSerialTest, VirtualScriptTypesThePipedSerialInputAndLeavesTheInputBlocking) {
  boardsimtest::Process p = boardsimtest::Start(BINARY_DIR,
                                                {"--virtual", "--serial-stdio", "--script", script("run 2s\n"),
                                                 "--eeprom", dir_ + "/e.bin", "--flash", dir_ + "/flash.bin"},
                                                dir_);
  ASSERT_GT(p.pid, 0);
  // The pipe's read end is board-sim's standard input; its flags are shared.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  ASSERT_EQ(write(p.in, "GetSwVer\n", 9), 9);
  // Keep the write end open until the end: the input is still there.
  const int probe = dup(p.in);
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(p, &out, &err, 60), 0) << err;
  // The banner, then the answer to the line typed.
  EXPECT_EQ(out, "SwVer KV8462 V1.27\nSwVer KV8462 V1.27\n") << err;
  EXPECT_EQ(fcntl(probe, F_GETFL) & O_NONBLOCK, 0) << "standard input left non-blocking";
  close(probe);
}

// A host read of 65535 bytes (after start-up and its clock read) keeps the
// bus for 5.9 s; a line typed on the
// serial port meanwhile is answered while the read still runs.
TEST_F(BoardSimSerialTest, SerialConsoleAnswersDuringALongHostTransfer) {
  boardsimtest::Process p =
      boardsimtest::Start(BINARY_DIR,
                          {"--serial-stdio", "--script", script("run 3s\ni2ctransfer -y 1 r65535@0x28\n"), "--eeprom",
                           dir_ + "/e.bin", "--flash", dir_ + "/flash.bin"},
                          dir_);
  ASSERT_GT(p.pid, 0);
  std::string out, err;
  ASSERT_TRUE(boardsimtest::ReadUntil(p.err, "> i2ctransfer", &err, 30)) << err;
  ASSERT_EQ(write(p.in, "GetSwVer\n", 9), 9);
  ASSERT_TRUE(boardsimtest::ReadUntil(p.out, "SwVer KV8462 V1.27\nSwVer", &out, 30)) << out;
  EXPECT_EQ(err.find("\n0x16 "), std::string::npos) << "the transfer had ended before the answer came";
  EXPECT_EQ(boardsimtest::Finish(p, &out, &err, 60), 0) << err;
  EXPECT_NE(err.find("\n0x16 0x30 "), std::string::npos) << err.substr(0, 300);
}

// The bridge takes from its input only what the port is about to send:
// the rest waits with the sender.
TEST(SerialBridge, ReadingPausesWhileThePortIsBehind) {
  boardtest::CheckedBoard board;
  simapp::SerialBridge bridge;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  bridge.useDescriptors(in[0], out[1]);
  bridge.attach(board.terminal());
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));
  const std::string lines(32768, 'x');
  ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  const auto waiting = [&] {
    int n = 0;
    ioctl(in[0], FIONREAD, &n);
    return n;
  };
  bridge.pump();
  EXPECT_LE(bridge.backlog(), simapp::SerialBridge::kBacklog);
  EXPECT_GE(waiting(), static_cast<int>(lines.size() - simapp::SerialBridge::kBacklog));
  EXPECT_EQ(bridge.inputFd(), -1) << "the input is polled while the port is behind";
  // The port sends; then the bridge reads on.
  board.runFor(100 * sim::kMilli);
  EXPECT_LT(bridge.backlog(), simapp::SerialBridge::kBacklog);
  EXPECT_EQ(bridge.inputFd(), in[0]);
  const int before = waiting();
  bridge.pump();
  EXPECT_LT(waiting(), before);
  EXPECT_LE(bridge.backlog(), simapp::SerialBridge::kBacklog);
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// board-sim keeps only the latest of what the port sent: the history stays
// bounded, the latest line whole.
TEST(SerialTerminalHistory, KeepsOnlyTheLatestBytesAndLines) {
  boardtest::CheckedBoard board;
  board.terminal().setHistoryLimit(10);
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));
  for (int i = 0; i < 6; ++i) board.terminal().typeLine("GetSwVer");
  board.runFor(200 * sim::kMilli);
  EXPECT_LT(board.terminal().received().size(), 20u);
  ASSERT_FALSE(board.terminal().lines().empty());
  EXPECT_LT(board.terminal().lines().size(), 20u);
  EXPECT_EQ(board.terminal().lines().back().text, "SwVer KV8462 V1.27");
  EXPECT_EQ(board.terminal().receivedText().back(), '\n');
}

// A control line without end (200 kB before its line feed) is dropped with a
// message instead of gathered, and the lines after it run.
TEST_F(BoardSimSerialTest, ControlLineTooLongToKeepIsIgnored) {
  boardsimtest::Process p =
      boardsimtest::Start(BINARY_DIR, {"--virtual", "--eeprom", dir_ + "/e.bin", "--flash", dir_ + "/flash.bin"}, dir_);
  ASSERT_GT(p.pid, 0);
  const std::string endless(200000, 'x');
  size_t written = 0;
  std::string out, err;
  // In pieces, as a pipe takes them.
  while (written < endless.size()) {
    const ssize_t n = write(p.in, endless.data() + written, std::min<size_t>(4096, endless.size() - written));
    ASSERT_GT(n, 0);
    written += static_cast<size_t>(n);
  }
  ASSERT_EQ(write(p.in, "\nrun 1ms\nquit\n", 14), 14);
  EXPECT_EQ(boardsimtest::Finish(p, &out, &err, 60), 0) << err;
  // (The console reads standard input: the host I2C socket is offered, on the default path under the test's runtime
  // directory.)
  EXPECT_EQ(out, "host I2C bus 1 on " + dir_ +
                     "/board-sim/i2c.sock (scripts/host-exec.sh)\n"
                     "[0.000] board: power-on reset\nconsole: a line longer than 65536 characters is ignored\n> run "
                     "1ms\n> quit\n");
}
