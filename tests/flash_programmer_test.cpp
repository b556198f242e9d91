// A real flash programmer on board-sim's pseudo-terminal: stm32flash reads
// the whole flash back, writes a changed image, verifies it and starts it
// with Go, after the firmware's "SetProgram" handed the chip to its
// bootloader, with no console command typed; then the BOOT0 recovery (BOOT0
// high and a power cycle start the bootloader, low the firmware). The
// session (tests/tools/flash_session.py) checks
// stm32flash's exit status and output at every step and prints its log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_fixture.h"
#include "board_sim_process.h"
#include "scratch_dir.h"

TEST(FlashProgrammer, Stm32flashReadsWritesVerifiesAndStartsTheImage) {
  ASSERT_EQ(access("/usr/bin/stm32flash", X_OK), 0) << "stm32flash is not installed (scripts/install-deps.sh)";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null"), 0) << "python3-serial is not installed";
  const boardtest::ScratchDir scratch("flash-programmer-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string command = "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/flash_session.py " +
                              boardsimtest::Program() + " " + scratch.path() + " " + boardtest::BuiltChipBinary() +
                              " 2>&1";
  std::FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string log;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, run) != nullptr) log += buffer;
  const int status = pclose(run);
  // The whole session log, stm32flash's own output included, stays in the test output.
  std::printf("%s", log.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("read back: the built image"), std::string::npos);
  EXPECT_NE(log.find("Starting execution at address 0x08000000... done."), std::string::npos);
  EXPECT_NE(log.find("firmware: SwVer KV8462 V1.27 after Go"), std::string::npos);
  // No console command before stm32flash: the adapter took the bootloader's 8E1 itself.
  EXPECT_EQ(log.find("serial-mode"), std::string::npos);
  EXPECT_NE(log.find("firmware: SwVer KV8462 V1.27 after BOOT0 low and a power cycle"), std::string::npos);
  EXPECT_NE(log.find("\nOK\n"), std::string::npos);
}
