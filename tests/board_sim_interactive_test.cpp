// The control console as a user types it, in a pseudo-terminal driven by
// pexpect (tests/tools/console_session.py): history, lines typed while the
// board prints, Ctrl-C stopping a long run, the board running on, and the
// serial monitor in real time with a pyserial client on the serial console.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "board_sim_process.h"
#include "scratch_dir.h"

TEST(BoardSimInteractive, HistoryTypingWhileTheBoardPrintsCtrlCStoppingARunAndTheMonitor) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pexpect' 2>/dev/null"), 0) << "python3-pexpect is not installed";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null"), 0) << "python3-serial is not installed";
  const boardtest::ScratchDir scratch("board-sim-interactive");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  const std::string command = "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/console_session.py " +
                              boardsimtest::Program() + " " + dir + " 2>&1";
  std::FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string printed;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, run) != nullptr) printed += buffer;
  const int status = pclose(run);
  std::string session;
  if (std::FILE* log = std::fopen((dir + "/session.log").c_str(), "r")) {
    while (std::fgets(buffer, sizeof buffer, log) != nullptr) session += buffer;
    std::fclose(log);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed << "\n--- session:\n" << session;
}
