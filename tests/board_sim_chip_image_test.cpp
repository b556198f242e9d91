// board-sim --chip-image: the built image on the emulated Cortex-M0 with the
// program's console, and deliberately broken images (made from the built
// one) caught with a clear message and exit status 3.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "board_fixture.h"
#include "board_sim_process.h"
#include "emu/chip_image.h"
#include "scratch_dir.h"

namespace {

struct SimRun {
  int status;
  std::string output;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BoardSimChipImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  SimRun boardSim(const std::string& image, const std::string& script) {
    const std::string scriptFile = dir + "/script.txt";
    std::ofstream(scriptFile) << script;
    boardsimtest::StartOptions merged;
    merged.errorToOutput = true;
    const boardsimtest::Run run =
        boardsimtest::RunToEnd({"--virtual", "--script", scriptFile, "--eeprom", dir + "/eeprom.bin", "--flash",
                                dir + "/flash.bin", "--chip-image", image},
                               dir, merged);
    return SimRun{run.status, run.out};
  }

  // A copy of the built ELF file with the vector table word `index` replaced.
  std::string patchedImage(const std::string& name, int index, uint32_t value) {
    std::string elf = ReadAll(boardtest::BuiltChipImage());
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf32_Phdr ph;
      std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
      if (ph.p_type == PT_LOAD && ph.p_paddr == 0x08000000u) {
        std::memcpy(&elf[ph.p_offset + 4 * index], &value, 4);
        const std::string path = dir + "/" + name + ".elf";
        std::ofstream(path, std::ios::binary) << elf;
        return path;
      }
    }
    ADD_FAILURE() << "no segment at the start of flash in " << boardtest::BuiltChipImage();
    return boardtest::BuiltChipImage();
  }

  boardtest::ScratchDir scratch_{"board-sim-chip-image-test"};
  std::string dir = scratch_.path();
};

}  // namespace

TEST_F(BoardSimChipImageTest, TheBuiltImageRunsWithTheConsoleAndIsProgrammedIntoTheFlash) {
  const SimRun run = boardSim(boardtest::BuiltChipImage(),
                              "run 2s\n"
                              "serial GetSwVer\n"
                              "run 100ms\n"
                              "i2cget -y 1 0x28 0x01\n"
                              "flash\n");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* expected : {"] SwVer KV8462 V1.27\n", "> i2cget -y 1 0x28 0x01\n0x30\n", "flash: 64 KB, "}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n--- output:\n" << run.output;
  }
  EXPECT_EQ(run.output.find("emulated core:"), std::string::npos) << run.output;
  sim::emu::ChipImage image;
  std::string error;
  ASSERT_TRUE(image.load(boardtest::BuiltChipImage(), &error)) << error;
  const std::string flash = ReadAll(dir + "/flash.bin");
  ASSERT_EQ(flash.size(), 65536u);
  EXPECT_EQ(flash.compare(0, image.flash().size(), std::string(image.flash().begin(), image.flash().end())), 0);
}

// The status block shows what the running firmware measured and keeps: with
// the chip image, the image's own variables in the emulated RAM, not the
// idle linked firmware's.
TEST_F(BoardSimChipImageTest, StatusShowsTheImagesOwnReadingsAndWatchdog) {
  const SimRun run = boardSim(boardtest::BuiltChipImage(),
                              "run 3s\n"
                              "temp 0x9A.1 55\n"
                              "run 2s\n"
                              "status\n");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* expected :
       {"\ntemperatures 55.0 24.9 ", "\nwatchdog     armed (time-out 120 s)", "; the firmware measured 54"}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n--- output:\n" << run.output;
  }
}

// A raw binary has no symbols to find those variables by: the status says
// so, and shows the board's own side.
TEST_F(BoardSimChipImageTest, StatusOfARawImageSaysItsReadingsAreNotKnown) {
  std::string binary = boardtest::BuiltChipImage();
  binary.replace(binary.size() - 4, 4, ".bin");
  const SimRun run = boardSim(binary, "run 2s\nstatus\n");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* expected :
       {"\ntemperatures not known (the chip image has no symbols)\n",
        "\nwatchdog     not known (the chip image has no symbols)\n", "\nhost         running\n"}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n--- output:\n" << run.output;
  }
}

TEST_F(BoardSimChipImageTest, BrokenImagesAreCaughtWithAMessageAndExitStatus3) {
  sim::emu::ChipImage image;
  std::string error;
  ASSERT_TRUE(image.load(boardtest::BuiltChipImage(), &error)) << error;
  const sim::emu::ImageSymbol* bssEnd = image.symbol("__bss_end");
  const sim::emu::ImageSymbol* loop = image.symbol("Default_Handler");
  ASSERT_TRUE(bssEnd != nullptr && loop != nullptr);
  struct Case {
    const char* name;
    int word;
    uint32_t value;
    const char* reported;
  };
  const Case cases[] = {
      {"no_tick_vector", 15, 0, "vector 15 (SysTick) holds 0x00000000: no handler there"},
      // The tick handler is the default handler's endless loop.
      {"endless_tick", 15, loop->address | 1u, "the SysTick handler (vector 15) has not returned for 1000 ms"},
      // The stack starts 64 bytes above the static data.
      {"small_stack", 0, bssEnd->address + 64, "stack overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimRun run = boardSim(patchedImage(c.name, c.word, c.value), "run 3s\nserial GetSwVer\nrun 1s\n");
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("board-sim: the chip image faulted: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.reported), std::string::npos) << run.output;
  }
  const SimRun missing = boardSim(dir + "/none.elf", "run 1s\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("board-sim: " + dir + "/none.elf: No such file or directory"), std::string::npos)
      << missing.output;
}
