// board-sim's console commands and files for the supply and programming
// path, as a script runs them: the hot-swap controller's boot information,
// wrong arguments, the flash state file (created from the built image,
// refused when it is not a flash image).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "board_fixture.h"
#include "board_sim_process.h"
#include "scratch_dir.h"

namespace {

struct SimRun {
  int status;  // board-sim's exit status
  std::string output;
};

SimRun BoardSim(const std::string& dir, const std::string& script, const std::string& flashFile) {
  const std::string scriptFile = dir + "/script.txt";
  std::ofstream(scriptFile) << script;
  boardsimtest::StartOptions merged;
  merged.errorToOutput = true;
  const boardsimtest::Run run = boardsimtest::RunToEnd(
      {"--virtual", "--keep-going", "--script", scriptFile, "--eeprom", dir + "/eeprom.bin", "--flash", flashFile}, dir,
      merged);
  return SimRun{run.status, run.out};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BoardSimBootTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  boardtest::ScratchDir scratch_{"board-sim-boot-test"};
  std::string dir = scratch_.path();
};

}  // namespace

TEST_F(BoardSimBootTest, BootInformationArgumentsAndTheFlashFile) {
  const SimRun run = BoardSim(dir,
                              "hotswap boot-info 0x07\n"
                              "hotswap boot-info 300\n"
                              "serial-mode 8X1\n"
                              "flash\n"
                              "run 2s\n"
                              "i2cget -y 1 0x28 0x80\n",
                              dir + "/flash.bin");
  EXPECT_EQ(run.status, 1) << "two commands failed\n" << run.output;
  for (const char* expected :
       {"hotswap: register 0x1E = 0x07\n",
        "> hotswap boot-info 300\nusage: hotswap [boot-info BYTE|absent|present|no-ack [N]]\n",
        "> serial-mode 8X1\nusage: serial-mode [BAUD] [8N1|8E1|8O1|...|follow]\n",
        "flash: 64 KB, holds the built image;", "] SwVer KV8462 V1.27\n", "> i2cget -y 1 0x28 0x80\n0x41\n"}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n--- output:\n" << run.output;
  }
  const std::string flash = ReadAll(dir + "/flash.bin");
  const std::string built = ReadAll(boardtest::BuiltChipBinary());
  ASSERT_EQ(flash.size(), 65536u);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(flash.substr(0, built.size()), built);
  EXPECT_EQ(flash.substr(built.size()), std::string(65536 - built.size(), '\xff'));
}

// The serial adapter takes the frame format the chip's USART is enabled
// with (the firmware's 8O1, the bootloader's 8E1) until a format is set on
// the console; BOOT0 high makes a power cycle start the bootloader.
TEST_F(BoardSimBootTest, TheAdapterFollowsTheChipAndBoot0ChoosesTheBootloader) {
  const SimRun run = BoardSim(dir,
                              "run 2s\n"
                              "serial-mode\n"
                              "serial-mode 8E1\n"
                              "serial GetSwVer\n"
                              "run 200ms\n"
                              "serial-mode follow\n"
                              "serial GetSwVer\n"
                              "run 200ms\n"
                              "boot0 high\n"
                              "power-cycle\n"
                              "run 1s\n"
                              "serial-mode\n"
                              "boot0 low\n"
                              "power-cycle\n"
                              "run 2s\n"
                              "serial-mode\n"
                              "boot0 sideways\n",
                              dir + "/flash.bin");
  EXPECT_EQ(run.status, 1) << "one command failed\n" << run.output;
  const std::string& out = run.output;
  for (const char* expected :
       {"> serial-mode\nserial-mode: 38400 Bd 8O1, following the chip\n",
        "> serial-mode 8E1\nserial-mode: 38400 Bd 8E1\n",
        "> serial-mode follow\nserial-mode: 38400 Bd 8O1, following the chip\n",
        "> boot0 high\nboot0: high, a reset starts the system bootloader\n", "board: system bootloader\n",
        "> run 1s\n> serial-mode\nserial-mode: 38400 Bd 8E1, following the chip\n",
        "> boot0 low\nboot0: low, a reset starts the code in flash\n", "> boot0 sideways\nusage: boot0 [high|low]\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n--- output:\n" << out;
  }
  // At 8E1 against the firmware's 8O1 the command arrives garbled and gets
  // no version; following again, it does. After BOOT0 low the firmware is back.
  const size_t mismatch = out.find("> serial-mode 8E1\n"), follow = out.find("> serial-mode follow\n");
  ASSERT_NE(mismatch, std::string::npos);
  ASSERT_NE(follow, std::string::npos);
  EXPECT_EQ(out.substr(mismatch, follow - mismatch).find("SwVer KV8462"), std::string::npos) << out;
  EXPECT_NE(out.substr(follow).find("SwVer KV8462"), std::string::npos) << out;
  const size_t low = out.find("> boot0 low\n");
  ASSERT_NE(low, std::string::npos);
  EXPECT_NE(out.substr(low).find("] SwVer KV8462 V1.27\n"), std::string::npos) << out;
  EXPECT_NE(out.substr(low).find("serial-mode: 38400 Bd 8O1, following the chip\n"), std::string::npos) << out;
}

TEST_F(BoardSimBootTest, AFileThatIsNoFlashImageIsRefusedAndKept) {
  const std::string bad = dir + "/short.bin";
  std::ofstream(bad, std::ios::binary) << std::string(100, '\0');
  const SimRun run = BoardSim(dir, "run 1s\n", bad);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("board-sim: " + bad + " is not a 65536-byte flash image"), std::string::npos) << run.output;
  EXPECT_EQ(ReadAll(bad), std::string(100, '\0'));
}
