// --pty-link PATH: a stable name for the serial console's pseudo-terminal
// (for a terminal program or a script), there while board-sim runs.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "board_sim_process.h"
#include "scratch_dir.h"

namespace {

std::string LinkTarget(const std::string& path) {
  char got[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), got, sizeof got);
  return n < 0 ? std::string() : std::string(got, static_cast<size_t>(n));
}

}  // namespace

TEST(BoardSimPtyLink, PointsAtTheSerialPtyWhileBoardSimRuns) {
  boardtest::ScratchDir scratch("board-sim-pty-link-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string link = scratch.path() + "/serial";
  // A link an older run left behind is replaced.
  ASSERT_EQ(symlink("/dev/pts/no-such-pty", link.c_str()), 0);
  boardsimtest::Process p =
      boardsimtest::Start(BINARY_DIR, {"--eeprom", scratch.path() + "/e.bin", "--pty-link=" + link}, scratch.path());
  std::string got;
  ASSERT_TRUE(boardsimtest::ReadUntil(p.out, "serial console linked as " + link + "\n", &got, 30)) << got;
  const size_t on = got.find("serial console on ");
  ASSERT_NE(on, std::string::npos) << got;
  const std::string pty = got.substr(on + 18, got.find(' ', on + 18) - on - 18);
  EXPECT_EQ(LinkTarget(link), pty);
  struct stat st {};
  EXPECT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(p, &out, &err, 30), 0) << err;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with board-sim";
}

TEST(BoardSimPtyLink, AFileAtThePathIsLeftAlone) {
  boardtest::ScratchDir scratch("board-sim-pty-link-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/notes.txt";
  std::ofstream(file) << "keep me\n";
  boardsimtest::Process p =
      boardsimtest::Start(BINARY_DIR, {"--eeprom", scratch.path() + "/e.bin", "--pty-link", file}, scratch.path());
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(p, &out, &err, 30), 1);
  EXPECT_NE(err.find("board-sim: " + file + " is there and is no symbolic link; --pty-link replaces only a link"),
            std::string::npos)
      << err;
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}
