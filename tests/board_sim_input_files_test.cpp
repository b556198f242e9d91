// Every option and console command of board-sim that reads a file, and the
// eeprom-log program, given each kind of path a user can give: a regular
// file, an empty or an oversized one, a directory, a FIFO no program writes
// to, /dev/zero, a symbolic link to a regular file and a dangling one, and
// a file its owner made unreadable. Each is taken or refused with a message
// that names what is wrong, and nothing hangs or reads without end. Also
// the control input's line limit, a truncated chip image, and write errors
// of a trace and of eeprom-log's report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_sim_process.h"
#include "scratch_dir.h"
#include "sigrok_run.h"

namespace {

struct Result {
  int status = -1;  // -1: killed after the time-out (it hung)
  std::string out, err;
};

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // board-sim --virtual with its own state files (unless `args` names one)
  // and `script` as its script.
  Result boardSim(std::vector<std::string> args, const std::string& where, const std::string& script = "",
                  const boardsimtest::StartOptions& options = {}) {
    const bool ownEeprom = std::find(args.begin(), args.end(), "--eeprom") == args.end();
    const bool ownFlash = std::find(args.begin(), args.end(), "--flash") == args.end();
    if (ownEeprom) args.insert(args.end(), {"--eeprom", where + "/state-eeprom.bin"});
    if (ownFlash) args.insert(args.end(), {"--flash", where + "/state-flash.bin"});
    if (!script.empty()) {
      WriteFile(where + "/session.txt", script);
      args.insert(args.end(), {"--script", where + "/session.txt"});
    }
    args.insert(args.begin(), "--virtual");
    boardsimtest::Process p = boardsimtest::Start(BINARY_DIR, args, where, options);
    EXPECT_GT(p.pid, 0);
    Result r;
    r.status = boardsimtest::Finish(p, &r.out, &r.err, 30);
    return r;
  }
  // A shell command line (eeprom-log, redirections), stopped after 30 s.
  Result shell(const std::string& command, const std::string& where) {
    const sigroktest::CommandResult c = sigroktest::Command("timeout 30 " + command, where + "/stderr.txt");
    Result r;
    r.out = c.out;
    r.err = c.err;
    r.status = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    if (r.status == 124) r.status = -1;  // timeout's own: it hung
    return r;
  }

  boardtest::ScratchDir scratch_{"board-sim-input-files"};
  std::string dir_ = scratch_.path();
};

// What a reader is given: the kind of path, made in a directory of its own.
enum class Kind { Regular, Empty, Oversized, Directory, Fifo, DevZero, Link, DanglingLink, Unreadable };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Regular: return "regular file";
    case Kind::Empty: return "empty file";
    case Kind::Oversized: return "oversized file";
    case Kind::Directory: return "directory";
    case Kind::Fifo: return "FIFO without a writer";
    case Kind::DevZero: return "/dev/zero";
    case Kind::Link: return "symbolic link to a regular file";
    case Kind::DanglingLink: return "dangling symbolic link";
    case Kind::Unreadable: return "unreadable file";
  }
  return "?";
}

// The path of that kind in `where`; `good` and `oversized` are the reader's
// own contents of a regular and of an oversized file.
std::string MakePath(Kind kind, const std::string& where, const std::string& good, const std::string& oversized) {
  const std::string path = where + "/input";
  switch (kind) {
    case Kind::Regular: WriteFile(path, good); break;
    case Kind::Empty: WriteFile(path, ""); break;
    case Kind::Oversized: WriteFile(path, oversized); break;
    case Kind::Directory: mkdir(path.c_str(), 0755); break;
    case Kind::Fifo: mkfifo(path.c_str(), 0644); break;
    case Kind::DevZero: return "/dev/zero";
    case Kind::Link:
      WriteFile(where + "/target", good);
      if (symlink("target", path.c_str()) != 0) return "";
      break;
    case Kind::DanglingLink:
      if (symlink("nothing-here", path.c_str()) != 0) return "";
      break;
    case Kind::Unreadable:
      // The tests run as root, who may read any file: the readers refuse a
      // file without any read permission bit for everyone, root included.
      WriteFile(path, good);
      chmod(path.c_str(), 0);
      break;
  }
  return path;
}

// One row of the table: how the reader answers a path of one kind.
struct Expect {
  Kind kind;
  bool taken;           // the reader went on with it
  int status;           // the exit status
  std::string message;  // on standard error (refused) or in the output (taken); "" when nothing to look for
};

struct Reader {
  const char* name;
  std::string good, oversized;
  // Runs the reader on `path`; the case's directory is `where`.
  std::function<Result(const std::string& path, const std::string& where)> run;
  std::vector<Expect> table;
};

TEST_F(InputFilesTest, EveryReaderTakesOrRefusesEachKindOfPathWithTheReason) {
  const std::string eeImage(256, '\xff');
  const std::string flashImage(65536, '\xff');
  const std::string elf = ReadWhole(boardtest::BuiltChipImage());
  ASSERT_GT(elf.size(), 1000u) << boardtest::BuiltChipImage();
  const std::string sixteenMbAndOne((16u << 20) + 1, 'x');
  const std::string longLine = "rtc " + std::string(70003, 'x') + "\nrtc\n";

  // The console commands run from a script that goes on, then show the
  // state: a refused load leaves the flash and the EEPROM as they were.
  auto console = [this](const std::string& command) {
    return [this, command](const std::string& path, const std::string& where) {
      return boardSim({"--keep-going"}, where, command + " " + path + "\nflash\neeprom dump\n");
    };
  };
  const std::string rtc = "rtc: ";
  const std::vector<Reader> readers = {
      {"--script",
       "rtc\n",
       longLine,
       [this](const std::string& path, const std::string& where) {
         return boardSim({"--script", path}, where);
       },
       {
           {Kind::Regular, true, 0, rtc},
           {Kind::Empty, true, 0, ""},
           // A line over 65536 characters is dropped, the next one runs.
           {Kind::Oversized, true, 0, "console: a line longer than 65536 characters is ignored\n> rtc\nrtc: "},
           {Kind::Directory, false, 2, "input is a directory, not a file or a pipe\n"},
           // A FIFO is read from its writer; without one it reads as ended.
           {Kind::Fifo, true, 0, ""},
           {Kind::DevZero, false, 2, "board-sim: --script: /dev/zero is a device, not a file or a pipe\n"},
           {Kind::Link, true, 0, rtc},
           {Kind::DanglingLink, false, 2, "input is a symbolic link to a file that does not exist\n"},
           {Kind::Unreadable, false, 2, "input: Permission denied\n"},
       }},
      {"--eeprom",
       eeImage,
       eeImage + "x",
       [this](const std::string& path, const std::string& where) {
         return boardSim({"--eeprom", path}, where, "rtc\n");
       },
       {
           {Kind::Regular, true, 0, rtc},
           {Kind::Empty, false, 1, "input is not a 256-byte EEPROM image\n"},
           {Kind::Oversized, false, 1, "input is not a 256-byte EEPROM image\n"},
           {Kind::Directory, false, 1, "input is not a regular file\n"},
           {Kind::Fifo, false, 1, "input is not a regular file\n"},
           {Kind::DevZero, false, 1, "/dev/zero is not a regular file\n"},
           {Kind::Link, true, 0, rtc},
           // A state file behind a link is made where the link points.
           {Kind::DanglingLink, true, 0, rtc},
           {Kind::Unreadable, false, 1, "input: Permission denied\n"},
       }},
      {"--flash",
       flashImage,
       flashImage + "x",
       [this](const std::string& path, const std::string& where) {
         return boardSim({"--flash", path}, where, "rtc\n");
       },
       {
           {Kind::Regular, true, 0, rtc},
           {Kind::Empty, false, 1, "input is not a 65536-byte flash image\n"},
           {Kind::Oversized, false, 1, "input is not a 65536-byte flash image\n"},
           {Kind::Directory, false, 1, "input is not a regular file\n"},
           {Kind::Fifo, false, 1, "input is not a regular file\n"},
           {Kind::DevZero, false, 1, "/dev/zero is not a regular file\n"},
           {Kind::Link, true, 0, rtc},
           {Kind::DanglingLink, true, 0, rtc},
           {Kind::Unreadable, false, 1, "input: Permission denied\n"},
       }},
      {"--chip-image",
       elf,
       sixteenMbAndOne,
       [this](const std::string& path, const std::string& where) {
         return boardSim({"--chip-image", path}, where, "rtc\n");
       },
       {
           {Kind::Regular, true, 0, rtc},
           {Kind::Empty, false, 1, "input: a raw image must hold 1 to 65536 bytes (it holds 0)\n"},
           {Kind::Oversized, false, 1, "input is larger than 16 MB (16777217 bytes)\n"},
           {Kind::Directory, false, 1, "input is a directory, not a regular file\n"},
           {Kind::Fifo, false, 1, "input is a FIFO or pipe, not a regular file\n"},
           {Kind::DevZero, false, 1, "board-sim: /dev/zero is a device, not a regular file\n"},
           {Kind::Link, true, 0, rtc},
           {Kind::DanglingLink, false, 1, "input is a symbolic link to a file that does not exist\n"},
           {Kind::Unreadable, false, 1, "input: Permission denied\n"},
       }},
      {"flash load",
       "\x01\x02\x03",
       flashImage + "x",
       console("flash load"),
       {
           {Kind::Regular, true, 0, "flash: 3 bytes from "},
           {Kind::Empty, false, 1, "input is empty: no image to load\n"},
           {Kind::Oversized, false, 1, "input is larger than 64 KB (65537 bytes)\n"},
           {Kind::Directory, false, 1, "input is a directory, not a regular file\n"},
           {Kind::Fifo, false, 1, "input is a FIFO or pipe, not a regular file\n"},
           {Kind::DevZero, false, 1, "flash: /dev/zero is a device, not a regular file\n"},
           {Kind::Link, true, 0, "flash: 3 bytes from "},
           {Kind::DanglingLink, false, 1, "input is a symbolic link to a file that does not exist\n"},
           {Kind::Unreadable, false, 1, "input: Permission denied\n"},
       }},
      {"eeprom load",
       std::string(256, '\x5a'),
       std::string(257, '\x5a'),
       console("eeprom load"),
       {
           {Kind::Regular, true, 0, "eeprom: loaded "},
           {Kind::Empty, false, 1, "input is not a 256-byte EEPROM image\n"},
           {Kind::Oversized, false, 1, "input is not a 256-byte EEPROM image\n"},
           {Kind::Directory, false, 1, "input is not a regular file\n"},
           {Kind::Fifo, false, 1, "input is not a regular file\n"},
           {Kind::DevZero, false, 1, "eeprom: /dev/zero is not a regular file\n"},
           {Kind::Link, true, 0, "eeprom: loaded "},
           {Kind::DanglingLink, false, 1, "input: No such file or directory\n"},
           {Kind::Unreadable, false, 1, "input: Permission denied\n"},
       }},
      {"eeprom-log",
       eeImage,
       sixteenMbAndOne,
       [this](const std::string& path, const std::string& where) {
         return shell(std::string(BINARY_DIR) + "/tools/eeprom-log " + path, where);
       },
       {
           // A blank store decodes with its problems listed (status 1); no store
           // at all is status 3.
           {Kind::Regular, true, 1, "EEPROM image, 256 bytes\n"},
           {Kind::Empty, false, 3, "not an EEPROM image: 0 bytes"},
           {Kind::Oversized, false, 3, "input is larger than 16 MB"},
           {Kind::Directory, false, 3, "input is not a regular file\n"},
           {Kind::Fifo, false, 3, "input is not a regular file\n"},
           {Kind::DevZero, false, 3, "eeprom-log: /dev/zero is not a regular file\n"},
           {Kind::Link, true, 1, "EEPROM image, 256 bytes\n"},
           {Kind::DanglingLink, false, 3, "input is a symbolic link to a file that does not exist\n"},
           {Kind::Unreadable, false, 3, "input: Permission denied\n"},
       }},
  };
  int n = 0;
  for (const Reader& reader : readers) {
    for (const Expect& e : reader.table) {
      SCOPED_TRACE(std::string(reader.name) + ", " + KindName(e.kind));
      const std::string where = dir_ + "/case" + std::to_string(n++);
      ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
      const std::string path = MakePath(e.kind, where, reader.good, reader.oversized);
      ASSERT_FALSE(path.empty());
      const Result r = reader.run(path, where);
      EXPECT_EQ(r.status, e.status) << r.err;
      if (e.taken) {
        EXPECT_NE(r.out.find(e.message), std::string::npos) << r.out << r.err;
      } else {
        EXPECT_NE(r.err.find(e.message), std::string::npos) << r.err;
      }
      // A console command that refused its file changed nothing.
      if (!e.taken && r.out.find("> flash\n") != std::string::npos) {
        EXPECT_NE(r.out.find("flash: 64 KB, holds the built image"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("00: ff ff ff ff"), std::string::npos) << r.out;
      }
    }
  }
}

// Standard input and a script read lines with the same limit: 65536
// characters are a line, one more drops it, however the input is cut into
// reads; /dev/zero on standard input is read up to a bound, then it ends.
TEST_F(InputFilesTest, ControlLinesOverTheLimitAreDroppedFromEveryInput) {
  // "rtc" and blanks up to the length: a line the console runs.
  auto line = [](size_t length) { return "rtc" + std::string(length - 3, ' ') + "\n"; };
  struct Case {
    const char* what;
    size_t length;
    bool runs;
  };
  const Case cases[] = {
      {"65536 characters", 65536, true},
      {"65537 characters", 65537, false},
      {"70007 characters", 70007, false},
  };
  for (const Case& c : cases) {
    for (const bool fromScript : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (fromScript ? ", script" : ", standard input"));
      const std::string where = dir_ + "/" + std::to_string(c.length) + (fromScript ? "s" : "i");
      ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
      const std::string text = line(c.length) + "pulse off\n";
      WriteFile(where + "/lines.txt", text);
      std::vector<std::string> args{"--eeprom", where + "/e.bin", "--flash", where + "/f.bin"};
      boardsimtest::StartOptions input;
      if (fromScript) {
        args.insert(args.end(), {"--script", where + "/lines.txt"});
      } else {
        input.inputFile = where + "/lines.txt";
      }
      const Result r = boardSim(args, where, "", input);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find("\nrtc: ") != std::string::npos, c.runs) << r.out.substr(0, 400);
      EXPECT_EQ(r.out.find("console: a line longer than 65536 characters is ignored\n") != std::string::npos, !c.runs);
      EXPECT_NE(r.out.find("> pulse off\npulse: off\n"), std::string::npos) << "the next line runs";
    }
  }
  boardsimtest::StartOptions zeros;
  zeros.inputFile = "/dev/zero";
  const Result zero = boardSim({"--eeprom", dir_ + "/e.bin", "--flash", dir_ + "/f.bin"}, dir_, "", zeros);
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("board-sim: standard input is a device that gave 16 MB without end: read no further\n"),
            std::string::npos)
      << zero.err;
  // --script "" names no file (it does not mean standard input).
  const Result empty = boardSim({"--script", ""}, dir_);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "board-sim: --script needs a file name\n");
  // The documented --script <(...) form: a pipe, made by the shell that runs board-sim.
  boardsimtest::StartOptions shell;
  shell.wrapper = {"/bin/bash", "-c", "exec \"$0\" \"$@\" --script <(printf 'rtc\\n')"};
  const Result piped = boardSim({"--eeprom", dir_ + "/e.bin", "--flash", dir_ + "/f.bin"}, dir_, "", shell);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("> rtc\nrtc: "), std::string::npos) << piped.out;
}

// A chip image cut short is refused as truncated, wherever it ends.
TEST_F(InputFilesTest, ATruncatedChipImageIsRefusedAsTruncated) {
  const std::string elf = ReadWhole(boardtest::BuiltChipImage());
  ASSERT_GT(elf.size(), 40000u);
  // In the program headers, in the flash segment, after it (the section
  // headers at the end missing).
  for (const size_t length : {size_t{100}, size_t{20000}, elf.size() - 1}) {
    SCOPED_TRACE(length);
    WriteFile(dir_ + "/cut.elf", elf.substr(0, length));
    const Result r = boardSim({"--chip-image", dir_ + "/cut.elf"}, dir_, "rtc\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cut.elf: the "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ELF file is truncated"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lies outside main flash"), std::string::npos) << r.err;
  }
}

// A trace that could not be written is a failed command, not "closed".
TEST_F(InputFilesTest, ATraceThatCannotBeWrittenFailsItsStop) {
  const Result full = boardSim({}, dir_, "trace start /dev/full PC0 PC1\nrun 2s\ntrace stop\n");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("trace: cannot write /dev/full: No space left on device\n"), std::string::npos) << full.err;
  EXPECT_EQ(full.out.find("closed,"), std::string::npos) << full.out;
  const Result good = boardSim({}, dir_, "trace start " + dir_ + "/t.vcd PC0 PC1\nrun 2s\ntrace stop\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("trace: " + dir_ + "/t.vcd closed, "), std::string::npos) << good.out;
}

// eeprom-log's report that cannot be written gives status 4 and the reason.
TEST_F(InputFilesTest, EepromLogTellsAReportItCouldNotWrite) {
  WriteFile(dir_ + "/image.bin", std::string(256, '\xff'));
  const std::string tool = std::string(BINARY_DIR) + "/tools/eeprom-log " + dir_ + "/image.bin";
  struct Case {
    const char* what;
    const char* redirect;
    const char* reason;
  };
  const Case cases[] = {
      {"a full device", " > /dev/full", "eeprom-log: cannot write the report: No space left on device\n"},
      {"standard output closed", " >&-", "eeprom-log: cannot write the report: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = shell(tool + c.redirect, dir_);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, c.reason);
  }
  EXPECT_EQ(shell(tool + " > /dev/null", dir_).status, 1);  // the blank store's problems
}

}  // namespace
