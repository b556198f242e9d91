// board-sim as a user starts it: a serial client nobody here wrote
// (pyserial) opens the printed pseudo-terminal and talks to the firmware.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_sim_process.h"
#include "scratch_dir.h"

TEST(BoardSimProgram, PyserialClientGetsTheVersionOverThePseudoTerminal) {
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null"), 0) << "python3-serial is not installed";
  const boardtest::ScratchDir scratch("board-sim-pty");
  ASSERT_FALSE(scratch.path().empty());
  boardsimtest::Process sim =
      boardsimtest::Start(BINARY_DIR, {"--eeprom", scratch.path() + "/eeprom.bin"}, scratch.path());
  ASSERT_GT(sim.pid, 0);
  std::string printed;
  ASSERT_TRUE(boardsimtest::ReadUntil(sim.out, "\n", &printed, 60)) << "board-sim printed nothing";
  const std::string first = printed.substr(0, printed.find('\n') + 1);
  const std::string prefix = "serial console on ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string path = first.substr(prefix.size(), first.find(' ', prefix.size()) - prefix.size());

  const std::string client = "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/pty_client.py " + path;
  std::FILE* run = popen(client.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string answer;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, run) != nullptr) answer += buffer;
  const int status = pclose(run);
  EXPECT_EQ(status, 0) << answer;
  EXPECT_EQ(answer, "SwVer KV8462 V1.27\n");

  ASSERT_EQ(write(sim.in, "quit\n", 5), 5);
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(sim, &out, &err, 30), 0) << err;
}
