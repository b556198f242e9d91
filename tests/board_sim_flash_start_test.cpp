// What the board's flash holds when board-sim starts: without --flash the
// current build's image, programmed afresh at every start (a flash.bin an
// older run left in the state folder is neither read nor written); with
// --flash FILE what the file holds, and a file that holds no image of the
// linked firmware stops the core with one line that says how to go on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "board_fixture.h"
#include "board_sim_process.h"
#include "devices/serial_terminal.h"
#include "mcu/flash_memory.h"
#include "scratch_dir.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

struct SimRun {
  int status = -1;
  std::string out, err;
};

class BoardSimFlashStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    built = ReadAll(boardtest::BuiltChipBinary());
    ASSERT_FALSE(built.empty()) << "the chip image is built before the tests";
  }
  // board-sim in virtual time on `script`, the EEPROM in `eeprom`, with `extra` options.
  SimRun BoardSim(const std::string& script, const std::string& eeprom, const std::vector<std::string>& extra = {}) {
    const std::string scriptFile = dir + "/script-" + std::to_string(++runs) + ".txt";
    WriteAll(scriptFile, script);
    std::vector<std::string> args{"--virtual", "--script", scriptFile, "--eeprom", eeprom};
    args.insert(args.end(), extra.begin(), extra.end());
    boardsimtest::Process p = boardsimtest::Start(BINARY_DIR, args, dir);
    SimRun r;
    r.status = boardsimtest::Finish(p, &r.out, &r.err, 60);
    return r;
  }
  static std::string Padded(const std::string& image) { return image + std::string(65536 - image.size(), '\xff'); }

  boardtest::ScratchDir scratch_{"board-sim-flash-start-test"};
  std::string dir = scratch_.path();
  std::string built;
  int runs = 0;
};

const char kVersionSession[] = "run 2s\nserial GetSwVer\nrun 1s\nflash\n";

}  // namespace

// A flash.bin left beside the EEPROM's file by an older run (the default
// flash file of earlier versions) has no say: the build's image runs.
TEST_F(BoardSimFlashStartTest, WithoutFlashTheCurrentBuildRunsWhateverAnOlderRunLeft) {
  std::string older = built;
  older[older.size() / 2] ^= 0x5A;  // an older build: other bytes in the middle
  const struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"erased (board-sim started before the chip build)", std::string(65536, '\xff')},
      {"an older build's image", Padded(older)},
      {"another image", Padded(std::string(2048, '\x42'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir((dir + "/board-sim").c_str(), 0755) == 0 || errno == EEXIST, true);
    for (const std::string& left : {dir + "/flash.bin", dir + "/board-sim/flash.bin"}) WriteAll(left, c.contents);
    const SimRun r = BoardSim(kVersionSession, dir + "/eeprom.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("] SwVer KV8462 V1.27\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("flash: 64 KB, holds the built image; readout protection off, write protection 0xFFFF\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("the core stops"), std::string::npos) << r.out;
    for (const std::string& left : {dir + "/flash.bin", dir + "/board-sim/flash.bin"}) {
      EXPECT_EQ(ReadAll(left), c.contents) << left << " is left as it was";
    }
  }
}

// What the session programs is kept nowhere without --flash: no file is made.
TEST_F(BoardSimFlashStartTest, WithoutFlashNothingProgrammedIsKept) {
  WriteAll(dir + "/other.bin", std::string(1024, '\x42'));
  const SimRun r = BoardSim("flash load " + dir + "/other.bin\nrun 10ms\n", dir + "/eeprom.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access((dir + "/flash.bin").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/board-sim/flash.bin").c_str(), F_OK), 0);
  const SimRun again = BoardSim(kVersionSession, dir + "/eeprom.bin");
  EXPECT_NE(again.out.find("] SwVer KV8462 V1.27\n"), std::string::npos) << again.out << again.err;
}

// Two boards with EEPROM files of their own in one folder share nothing:
// the second one starts while the first still runs.
TEST_F(BoardSimFlashStartTest, TwoEepromFilesInOneFolderRunTwoBoards) {
  const std::string socketA = dir + "/a.sock";
  boardsimtest::Process first =
      boardsimtest::Start(BINARY_DIR, {"--virtual", "--eeprom", dir + "/a.bin", "--i2c-socket", socketA}, dir);
  std::string got;
  ASSERT_TRUE(boardsimtest::ReadUntil(first.out, "host I2C bus 1 on " + socketA, &got, 30)) << got;
  const SimRun second = BoardSim(kVersionSession, dir + "/b.bin");
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(first, &out, &err, 30), 0) << err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("in use by another board-sim"), std::string::npos) << second.err;
  EXPECT_NE(second.out.find("] SwVer KV8462 V1.27\n"), std::string::npos) << second.out << second.err;
}

// A --flash file that holds no image of the linked firmware: the core
// stops with one line naming the file and the two ways on; "flash built"
// and a power cycle then start the firmware, and the file keeps it.
TEST_F(BoardSimFlashStartTest, AFlashFileWithoutTheLinkedFirmwareSaysHowToGoOn) {
  const struct {
    const char* name;
    std::string contents;
    const char* holds;
  } cases[] = {
      {"erased", std::string(65536, '\xff'), " is erased"},
      {"another image", Padded(std::string(2048, '\x42')), " holds another image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/programmed.bin";
    WriteAll(file, c.contents);
    const SimRun r = BoardSim("run 2s\nserial GetSwVer\nrun 1s\n", dir + "/eeprom.bin", {"--flash", file});
    const std::string line = "[0.000] board: " + file + c.holds +
                             ", not the linked firmware; the core stops ('flash built' and 'power-cycle' run the "
                             "built image; --chip-image " +
                             file + " runs what it holds on the emulated core)\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no code the simulator runs"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("] SwVer"), std::string::npos) << r.out;
    EXPECT_EQ(ReadAll(file), c.contents);

    const SimRun on =
        BoardSim("flash built\npower-cycle\nrun 2s\nserial GetSwVer\nrun 1s\n", dir + "/eeprom.bin", {"--flash", file});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find("] SwVer KV8462 V1.27\n"), std::string::npos) << on.out;
    EXPECT_EQ(ReadAll(file), Padded(built));
  }
}

// The flash command's reply names the file whole, however long its path.
TEST_F(BoardSimFlashStartTest, TheFlashReplyIsNotCut) {
  std::string deep = dir;
  while (deep.size() < 200) {
    deep += "/a-folder-with-a-long-name";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string file = deep + "/flash.bin";
  const SimRun r = BoardSim("flash\n", dir + "/eeprom.bin", {"--flash", file});
  EXPECT_NE(r.out.find("flash: 64 KB, holds the built image; readout protection off, write protection 0xFFFF, file " +
                       file + "\n"),
            std::string::npos)
      << r.out;
}

// The board on its own: with no built image and no permission to run
// without one (a flash file of the user's), the core stops; by default the
// linked firmware runs from the erased flash.
TEST(BoardWithoutBuiltImage, TheLinkedFirmwareRunsOnlyWhereAllowed) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    sim::BoardOptions options;
    options.builtImage = "";
    options.firmwareWithoutBuiltImage = allowed;
    sim::Board board(options);
    EXPECT_TRUE(board.flash().blank());
    EXPECT_EQ(board.firmwareInFlash(), allowed);
    board.powerOn();
    board.runFor(3 * sim::kSecond);
    bool versionSent = false;
    for (const auto& line : board.terminal().lines())
      versionSent = versionSent || line.text.find("SwVer") != std::string::npos;
    EXPECT_EQ(versionSent, allowed);
  }
}
