// board-sim's state files (the EEPROM image, --eeprom, and the chip's flash
// image, --flash) as a user meets them: a file it cannot use is refused
// with the reason and a non-zero exit status, never replaced; a symbolic
// link is written through; a save that fails later is reported when it
// happens. Each case runs for both files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_sim_process.h"
#include "commands_boot.h"
#include "commands_store.h"
#include "devices/eeprom_24c02.h"
#include "mcu/flash_memory.h"
#include "scratch_dir.h"
#include "state_file.h"

namespace {

struct Outcome {
  int status = -1;  // exit status, or -1: killed after the time limit
  std::string err;
};

// One of the two state files: its option, the other file's option (given a
// file of the test's own), its size, how messages name it, and a script
// that changes it (the first start formats the EEPROM; "flash built"
// programs the flash).
struct StateOption {
  const char* option;
  const char* other;
  size_t size;
  const char* kind;
  const char* changeScript;
};
const StateOption kEeprom{"--eeprom", "--flash", 256, "EEPROM image", "run 3s\n"};
const StateOption kFlash{"--flash", "--eeprom", 64 * 1024, "flash image", "flash built\nrun 10ms\n"};

void PrintTo(const StateOption& o, std::ostream* out) { *out << o.option; }

// Runs board-sim in virtual time with `file` for the option under test (the
// other state file in `dir`) and the control lines of `script`.
Outcome RunBoardSim(const std::string& dir, const StateOption& o, const std::string& file, const std::string& script) {
  const std::string scriptPath = dir + "/script.txt";
  std::ofstream(scriptPath) << script;
  const std::vector<std::string> all{"--virtual", "--script", scriptPath, o.other, dir + "/other.bin", o.option, file};
  boardsimtest::Process p = boardsimtest::Start(BINARY_DIR, all, dir);
  Outcome outcome;
  std::string out;
  outcome.status = boardsimtest::Finish(p, &out, &outcome.err, 60);
  return outcome;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StateFileTest : public ::testing::TestWithParam<StateOption> {
 protected:
  void SetUp() override {
    dir_ = freshDir();
    blank_ = std::string(GetParam().size, '\xff');
  }
  // A new empty directory, removed at tear-down.
  std::string freshDir() {
    made_.push_back(std::make_unique<boardtest::ScratchDir>("board-sim-state"));
    if (made_.back()->path().empty()) ADD_FAILURE() << "no scratch directory";
    return made_.back()->path();
  }
  std::string dir_;
  std::string blank_;  // an erased image of the file's size

 private:
  std::vector<std::unique_ptr<boardtest::ScratchDir>> made_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Files, StateFileTest, ::testing::Values(kEeprom, kFlash),
                         [](const ::testing::TestParamInfo<StateOption>& info) {
                           return std::string(info.param.option) == "--eeprom" ? "Eeprom" : "Flash";
                         });

TEST_P(StateFileTest, AFileThatCannotBeUsedIsRefusedWithTheReasonAndLeftAsItWas) {
  const StateOption& opt = GetParam();
  const std::string blank = blank_;
  const std::string wrongSize = "is not a " + std::to_string(opt.size) + "-byte " + opt.kind;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the file argument
    std::string reason;
  } const cases[] = {
      {"unreadable file",
       [&blank](const std::string& d) {
         std::ofstream(d + "/e.bin") << blank;
         chmod((d + "/e.bin").c_str(), 0);
         return d + "/e.bin";
       },
       ": Permission denied"},
      {"read-only file",
       [&blank](const std::string& d) {
         std::ofstream(d + "/e.bin") << blank;
         chmod((d + "/e.bin").c_str(), 0444);
         return d + "/e.bin";
       },
       "cannot write "},
      {"file of the wrong size",
       [](const std::string& d) {
         std::ofstream(d + "/e.bin") << "not an image";
         return d + "/e.bin";
       },
       wrongSize},
      {"FIFO",
       [](const std::string& d) {
         mkfifo((d + "/e.bin").c_str(), 0644);
         return d + "/e.bin";
       },
       "is not a regular file"},
      {"directory",
       [](const std::string& d) {
         mkdir((d + "/e.bin").c_str(), 0755);
         return d + "/e.bin";
       },
       "is not a regular file"},
      {"path under a regular file",
       [](const std::string& d) {
         std::ofstream(d + "/plain") << "x";
         return d + "/plain/e.bin";
       },
       ": Not a directory"},
      {"path under /proc", [](const std::string&) { return std::string("/proc/board-sim-test/e.bin"); }, "cannot "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = freshDir();
    const std::string path = c.make(dir);
    struct stat before {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    const std::string contents = existed && S_ISREG(before.st_mode) ? Contents(path) : "";
    const Outcome o = RunBoardSim(dir, opt, path, opt.changeScript);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("board-sim: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    struct stat after {};
    EXPECT_EQ(lstat(path.c_str(), &after) == 0, existed);
    if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(Contents(path), contents);
      }
    }
  }
}

TEST_P(StateFileTest, AnEmptyFileNameIsAnError) {
  const Outcome o = RunBoardSim(dir_, GetParam(), "", GetParam().changeScript);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(std::string("board-sim: ") + GetParam().option + " needs a file name"), std::string::npos)
      << o.err;
  // No default file was made instead (neither the default one nor the one
  // beside the other file).
  EXPECT_NE(access((dir_ + "/board-sim/eeprom.bin").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/board-sim/flash.bin").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/flash.bin").c_str(), F_OK), 0);
}

TEST_P(StateFileTest, AFileInUseIsRefusedWithItsOwnOption) {
  const StateOption& opt = GetParam();
  const std::string path = dir_ + "/in-use.bin";
  simapp::StateFile first(opt.kind, opt.size, opt.option), second(opt.kind, opt.size, opt.option);
  std::vector<uint8_t> contents;
  std::string error;
  ASSERT_TRUE(first.open(path, std::vector<uint8_t>(opt.size, 0xFF), &contents, &error)) << error;
  EXPECT_FALSE(second.open(path, std::vector<uint8_t>(opt.size, 0x00), &contents, &error));
  EXPECT_EQ(error, path + " is in use by another board-sim; give this one a file of its own (" + opt.option + " FILE)");
  EXPECT_EQ(Contents(path), blank_) << "the file the first one holds is left alone";
}

// A one-off save (the console's "eeprom save FILE") onto the file the
// program holds, by its name or through a link: the file is replaced, and
// the lock goes with it, so a second program is still refused and the
// holder's next save is the one that counts.
TEST_P(StateFileTest, ASaveOntoTheFileHeldKeepsItsLock) {
  const StateOption& opt = GetParam();
  const std::string path = dir_ + "/held.bin", link = dir_ + "/link.bin";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  for (const std::string& named : {path, link}) {
    SCOPED_TRACE(named);
    simapp::StateFile first(opt.kind, opt.size, opt.option), second(opt.kind, opt.size, opt.option);
    std::vector<uint8_t> contents;
    std::string error;
    ASSERT_TRUE(first.open(path, std::vector<uint8_t>(opt.size, 0xFF), &contents, &error)) << error;
    EXPECT_TRUE(simapp::StateFile::write(named, std::vector<uint8_t>(opt.size, 0x11), &error)) << error;
    EXPECT_EQ(Contents(path), std::string(opt.size, '\x11'));
    EXPECT_FALSE(second.open(path, std::vector<uint8_t>(opt.size, 0x22), &contents, &error)) << "a second one admitted";
    EXPECT_EQ(error,
              path + " is in use by another board-sim; give this one a file of its own (" + opt.option + " FILE)");
    ASSERT_TRUE(first.save(std::vector<uint8_t>(opt.size, 0x33), &error)) << error;
    EXPECT_EQ(Contents(path), std::string(opt.size, '\x33'));
  }
}

// A one-off save onto a file another program holds (its flock, on a
// descriptor of its own), or one this program holds for a part of another
// size, is refused and the file left alone.
TEST_P(StateFileTest, ASaveOntoAFileHeldElsewhereIsRefused) {
  const StateOption& opt = GetParam();
  const std::string path = dir_ + "/held.bin";
  std::ofstream(path) << blank_;
  std::string error;
  {
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(simapp::StateFile::write(path, std::vector<uint8_t>(opt.size, 0x44), &error));
    EXPECT_EQ(error, "cannot write " + path + ": it is in use by a board-sim");
    close(other);
  }
  EXPECT_EQ(Contents(path), blank_);
  simapp::StateFile holder(opt.kind, opt.size, opt.option);
  std::vector<uint8_t> contents;
  ASSERT_TRUE(holder.open(path, std::vector<uint8_t>(opt.size, 0xFF), &contents, &error)) << error;
  const size_t otherSize = opt.size == 256 ? 64 * 1024 : 256;
  EXPECT_FALSE(simapp::StateFile::write(path, std::vector<uint8_t>(otherSize, 0x44), &error));
  EXPECT_EQ(error, "cannot write " + path + ": it is in use by a board-sim");
  EXPECT_EQ(Contents(path), blank_);
}

TEST_P(StateFileTest, ASymbolicLinkIsWrittenThroughAndTheModeKept) {
  const std::string target = dir_ + "/store/real.bin";
  ASSERT_EQ(mkdir((dir_ + "/store").c_str(), 0755), 0);
  std::ofstream(target) << blank_;
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink("store/real.bin", (dir_ + "/link.bin").c_str()), 0);
  // A directory where an earlier version put its temporary file.
  ASSERT_EQ(mkdir((target + ".tmp").c_str(), 0755), 0);

  const Outcome o = RunBoardSim(dir_, GetParam(), dir_ + "/link.bin", GetParam().changeScript);
  EXPECT_EQ(o.status, 0) << o.err;
  struct stat link {};
  ASSERT_EQ(lstat((dir_ + "/link.bin").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  const std::string stored = Contents(target);
  ASSERT_EQ(stored.size(), GetParam().size);
  EXPECT_NE(stored, blank_) << "the change never reached the link's target";
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST_P(StateFileTest, ASaveThatFailsWhileTheBoardRunsIsReported) {
  const bool eeprom = GetParam().size == 256;
  const std::string path = dir_ + "/e.bin";
  boardtest::CheckedBoard board;
  std::string error;
  const std::string before(board.flash().contents().begin(), board.flash().contents().end());
  ASSERT_TRUE(eeprom ? simapp::UseEepromFile(board, path, &error) : simapp::UseFlashFile(board, path, &error)) << error;
  const std::string initial = Contents(path);
  EXPECT_EQ(initial, eeprom ? blank_ : before) << "a new file holds the part as it is";
  EXPECT_FALSE(simapp::StateSaveFailed());
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  testing::internal::CaptureStderr();
  if (eeprom) {
    ASSERT_TRUE(boardtest::WaitUntilStarted(board));  // the first start formats the store
  } else {
    board.flash().erasePage(63);
    board.flash().erasePage(0);
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(simapp::StateSaveFailed());
  EXPECT_EQ(printed, "board-sim: cannot write " + path + ": Permission denied\n") << "reported once";
  EXPECT_EQ(Contents(path), initial);
  EXPECT_EQ(ModeOf(path), 0444u);
}

// A directory that takes no new file (its owner's choice, or a read-only
// mount): an existing file is rewritten in place, a new one refused. Root
// ignores directory permissions, so as root board-sim runs as nobody here.
TEST_P(StateFileTest, InAReadOnlyDirectoryAFileIsRewrittenInPlaceAndANewOneRefused) {
  const StateOption& opt = GetParam();
  boardsimtest::StartOptions as;
  if (geteuid() == 0) {
    ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "util-linux's setpriv is needed as root";
    as.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::string sub = dir_ + "/ro";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::ofstream(sub + "/e.bin") << blank_;
  ASSERT_EQ(chmod((sub + "/e.bin").c_str(), 0666), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  std::ofstream(dir_ + "/script.txt") << opt.changeScript;
  std::string err;
  const auto run = [&](const std::string& file) {
    const boardsimtest::Run r = boardsimtest::RunToEnd(
        {"--virtual", "--script", dir_ + "/script.txt", opt.option, file, opt.other, dir_ + "/other.bin"}, dir_, as);
    err = r.err;
    return r.status;
  };
  EXPECT_EQ(run(sub + "/e.bin"), 0) << err;
  const std::string stored = Contents(sub + "/e.bin");
  EXPECT_EQ(stored.size(), opt.size);
  EXPECT_NE(stored, blank_) << "the change never reached the file";
  EXPECT_EQ(run(sub + "/new.bin"), 1);
  EXPECT_EQ(err, "board-sim: cannot write " + sub + "/new.bin: Permission denied\n");
}

namespace {

// Files whose names begin with `prefix` in `dir`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// A signal that ends the program while it saves leaves the old file or the
// new one, never a temporary file beside it: a process that does nothing
// but save is killed again and again, at whatever point of a save it is.
class SignalDuringSaveTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringSaveTest, LeavesNoTemporaryFile) {
  boardtest::ScratchDir scratch("board-sim-signal-save");
  // The flash image's size: most of a save's time is spent on the new file.
  const size_t size = sim::FlashMemory::kSize;
  const std::string path = scratch.path() + "/e.bin";
  std::ofstream(path) << std::string(size, '\xff');
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<uint8_t> image(size);
      std::string error;
      for (uint8_t n = 0;; ++n) {
        std::fill(image.begin(), image.end(), n);
        if (!simapp::StateFile::write(path, image, &error)) _exit(3);
      }
    }
    usleep(2000 + 1000 * kill);
    ::kill(child, GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_EQ(FilesStartingWith(scratch.path(), ".e.bin."), std::vector<std::string>{}) << "kill " << kill;
    EXPECT_EQ(Contents(path).size(), size);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringSaveTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGALRM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// SIGTERM and SIGHUP end board-sim as quit does: at its console or inside
// a long run, it ends at once with exit status 0, its state file whole, its
// socket removed and no temporary file left.
struct EndingSignal {
  int signal;
  std::string typed;   // the console line after the first "run 3s"
  bool socket = true;  // false: no socket (its default directory is open to others)
};

void PrintTo(const EndingSignal& c, std::ostream* out) {
  *out << sigabbrev_np(c.signal) << ", " << c.typed << (c.socket ? "" : ", no socket");
}

class EndingSignalTest : public ::testing::TestWithParam<EndingSignal> {};

TEST_P(EndingSignalTest, EndsBoardSimAsQuit) {
  const EndingSignal& c = GetParam();
  boardtest::ScratchDir scratch("board-sim-signal-end");
  const std::string dir = scratch.path();
  std::vector<std::string> args{"--virtual", "--eeprom", dir + "/e.bin", "--flash", dir + "/f.bin"};
  const std::string refused = "board-sim: the host I2C bus is not offered on a socket: " + dir +
                              "/board-sim is not a directory of this "
                              "user's, closed to others\n";
  if (c.socket) {
    args.insert(args.end(), {"--i2c-socket", dir + "/i2c.sock"});
  } else {
    ASSERT_EQ(mkdir((dir + "/board-sim").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir + "/board-sim").c_str(), 0777), 0);
  }
  boardsimtest::Process p = boardsimtest::Start(BINARY_DIR, args, dir);
  ASSERT_GT(p.pid, 0);
  std::string out;
  ASSERT_TRUE(boardsimtest::ReadUntil(p.out, c.socket ? "host I2C bus" : "power-on reset", &out, 30)) << out;
  // The first start formats the store; then the last line, a long run or a
  // short command, has begun.
  const std::string lines = "run 3s\n" + c.typed + "\n";
  ASSERT_EQ(write(p.in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(boardsimtest::ReadUntil(p.out, "> " + c.typed + "\n", &out, 60)) << out;
  usleep(300000);
  kill(p.pid, c.signal);
  // Its input stays open: only the signal can end it.
  const int input = p.in;
  p.in = -1;
  std::string err;
  EXPECT_EQ(boardsimtest::Finish(p, &out, &err, 15), 0) << "-1: still running after 15 s; 128 + n: killed\n" << err;
  close(input);
  EXPECT_EQ(err, c.socket ? "" : refused);
  EXPECT_EQ(FilesStartingWith(dir, "."), std::vector<std::string>{});
  EXPECT_NE(access((dir + "/i2c.sock").c_str(), F_OK), 0) << "the socket is left";
  const std::string stored = Contents(dir + "/e.bin");
  EXPECT_EQ(stored.size(), 256u);
  EXPECT_NE(stored, std::string(256, '\xff')) << "the formatted store never reached the file";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest,
                         ::testing::Values(EndingSignal{SIGTERM, "rtc"}, EndingSignal{SIGHUP, "rtc"},
                                           EndingSignal{SIGTERM, "run 60min"}, EndingSignal{SIGHUP, "run 60min"},
                                           EndingSignal{SIGTERM, "rtc", false}),
                         [](const ::testing::TestParamInfo<EndingSignal>& info) {
                           return std::string(sigabbrev_np(info.param.signal)) +
                                  (info.param.typed == "rtc" ? "AtTheConsole" : "InALongRun") +
                                  (info.param.socket ? "" : "WithoutSocket");
                         });

}  // namespace
