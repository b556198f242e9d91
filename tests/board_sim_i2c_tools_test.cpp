// The host's own tools on the simulated board: the Debian i2c-tools and
// python3-smbus2 run unchanged against board-sim through the i2c-dev
// preload library (scripts/host-exec.sh), and every output of i2cdetect,
// i2cget, i2cset, i2cdump and i2ctransfer matches the console's imitation
// byte for byte. Two boards in virtual time go through the same steps, one
// driven by the real tools over its socket, the other by the console; the
// board is deterministic, so even the write-unlock keys and the watchdog
// bytes must agree, which they only do if both made the same transfers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board_sim_socket.h"
#include "firmware/hostif/Crc32.h"
#include "i2c_socket.h"
#include "i2c_socket_protocol.h"
#include "scratch_dir.h"

namespace {

using boardsimtest::SocketBoard;

class HostToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    for (const char* tool : {"/usr/sbin/i2cget", "/usr/sbin/i2cset", "/usr/sbin/i2cdump", "/usr/sbin/i2ctransfer",
                             "/usr/sbin/i2cdetect"}) {
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: the Debian package i2c-tools";
    }
  }
  void TearDown() override {
    for (auto& b : boards_) {
      std::string rest;
      EXPECT_EQ(b->finish(&rest), 0) << rest;
    }
  }
  SocketBoard& start(const std::string& name, bool realTime = false) {
    boards_.push_back(std::make_unique<SocketBoard>());
    EXPECT_TRUE(boards_.back()->start(dir_, name, realTime));
    return *boards_.back();
  }

  boardtest::ScratchDir scratch_{"board-sim-i2c-tools"};
  std::string dir_ = scratch_.path();
  std::vector<std::unique_ptr<SocketBoard>> boards_;
};

struct Step {
  std::string command;  // KEY: the key the last read of 144 gave
  int exitStatus;       // of the real tool
};

TEST_F(HostToolsTest, RealToolsAndTheConsoleImitationPrintTheSame) {
  SocketBoard& real = start("real");
  SocketBoard& imitation = start("imitation");
  for (SocketBoard* b : {&real, &imitation}) b->console("run 2s");

  const Step steps[] = {
      {"i2cdetect -y 1", 0},
      {"i2cdetect -y -a 1", 0},
      {"i2cdetect -y -r 1 0x20 0x30", 0},
      {"i2cdetect -F 1", 0},
      // Chip addresses are numbers in C syntax: 40 and 050 are 0x28.
      {"i2cget -y 1 0x28 0x00", 0},
      {"i2cget -y 1 40 0x00", 0},
      {"i2cget -y 1 050 0", 0},
      {"i2cget -y 1 0x28 0x00 w", 0},
      {"i2cget -y 1 0x28 0x00 i 27", 0},
      {"i2cget -y 1 0x28 0x00 s", 0},
      {"i2cget -y 1 0x28 0x80 c", 0},
      {"i2cget -y 1 0x28 0x00 bp", 2},  // the window sends no packet error code
      {"i2cdump -y 1 0x28", 0},
      {"i2cdump -y 1 0x28 w", 0},
      {"i2cdump -y 1 0x28 W", 0},
      {"i2cdump -y 1 0x28 c", 0},
      {"i2cdump -y 1 0x28 i", 0},
      {"i2cdump -y 1 0x28 s", 0},
      {"i2cdump -y -r 0x80-0x9f 1 0x28", 0},
      {"i2cdump -y -r 0x14-0x1a 1 0x28 w", 0},
      {"i2ctransfer -y 1 w1@0x28 0x00 r27", 0},
      {"i2ctransfer -y -v 1 w3@0x28 0x86 0x10- r2@0x28", 0},
      {"i2ctransfer -y -v 1 w1@0x28 0x00 r?", 0},
      // The unlock handshake and a protected write: refused while locked.
      {"i2cset -y -r 1 0x28 0xa0 30", 0},
      {"i2ctransfer -y 1 w1@0x28 0x90 r4", 0},
      {"i2ctransfer -y -v 1 w5@0x28 0x94 KEY", 0},
      {"i2cset -y -r 1 0x28 0xa0 30", 0},
      {"i2cget -y 1 0x28 0xa0", 0},
      {"i2cset -y -m 0x0f -r 1 0x28 0x86 0xff", 0},
      {"i2cset -y -r 1 0x28 0x86 0x1234 w", 0},
      {"i2cset -y -r 1 0x28 0x86 1 2 i", 0},
      // Failures and refused arguments, with the tools' own texts.
      {"i2cget -y 1 0x29 0", 2},
      {"i2cset -y 1 0x29 0x86 0x55", 1},
      {"i2ctransfer -y 1 w1@0x29 0x00", 1},
      {"i2cdump -y 1 0x29 c", 1},
      {"i2cdump -y 1 0x29 i", 1},
      {"i2cget -y 1 0x80", 1},
      {"i2cget -y 1 1c", 1},
      {"i2cget -y 2 0x28", 1},
      {"i2cget -y x 0x28", 1},
      {"i2cget -h", 1},
      {"i2cset -y 1 0x28 0x80 0x100", 1},
      {"i2cset -y 1 0x28 0x86 1 2", 1},
      {"i2cset -y 1 0x28", 1},
      {"i2ctransfer -y 1 w1@0x28 0x86 0x87", 1},
      {"i2ctransfer -y 1 r1@0x80", 1},
      {"i2ctransfer -y 1", 1},
      {"i2cdump -y 1 0x28 x", 1},
      {"i2cdump -y -r 0x10-0x05 1 0x28", 1},
      {"i2cdetect -y 1 0x30 0x20", 1},
      {"i2cdetect -y -q -r 1", 1},
      // The whole window again: the keys issued on the way agree.
      {"i2cdump -y 1 0x28", 0},
  };
  std::string key;
  for (const Step& s : steps) {
    std::string command = s.command;
    if (const size_t at = command.find("KEY"); at != std::string::npos) command.replace(at, 3, key);
    int status = -1;
    imitation.type(command);  // the two boards work at the same time
    const std::string got = real.host(command, &status);
    EXPECT_EQ(status, s.exitStatus) << command << "\n" << got;
    EXPECT_EQ(got, imitation.printed(command)) << command;
    if (command == "i2ctransfer -y 1 w1@0x28 0x90 r4") key = got.substr(0, got.find('\n'));
  }
  // The handshake took: the protected register holds what was written.
  EXPECT_EQ(real.host("i2cget -y 1 0x28 0xa0"), "0x1e\n");
  EXPECT_NE(real.host("i2cdetect -y 1").find("20: -- -- -- -- -- -- -- -- 28 "), std::string::npos);
}

TEST_F(HostToolsTest, Smbus2ReadsTheIdBlockAndFailuresGiveTheAdapterErrno) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import smbus2' 2>/dev/null"), 0) << "python3-smbus2 is not installed";
  SocketBoard& board = start("board");
  board.console("run 2s");
  int status = -1;
  const std::string got =
      board.host("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/i2c_dev_client.py", &status);
  ASSERT_EQ(status, 0) << got;

  // The identification block: its count, the version text and a CRC-32 of
  // bytes 0-22 that holds.
  const std::string prefix = "i2c-block ";
  const size_t at = got.find(prefix);
  ASSERT_NE(at, std::string::npos) << got;
  std::vector<uint8_t> id;
  for (size_t k = at + prefix.size(); id.size() < 27; k += 3)
    id.push_back(static_cast<uint8_t>(std::stoul(got.substr(k, 2), nullptr, 16)));
  EXPECT_EQ(id[0], 22);
  EXPECT_EQ(std::string(id.begin() + 3, id.begin() + 9), "KV8462");
  const uint32_t crc = calculateCrc32(id.data(), 23);
  EXPECT_EQ((uint32_t{id[23]} << 24) | (uint32_t{id[24]} << 16) | (uint32_t{id[25]} << 8) | id[26], crc);

  std::string idHex = got.substr(at + prefix.size(), 27 * 3 - 1);
  std::string smbusBlock = idHex.substr(3, 22 * 3 - 1);  // the count byte is the SMBus block's count
  EXPECT_EQ(got, "i2c-block " + idHex +
                     "\n"
                     "smbus-block " +
                     smbusBlock +
                     "\n"
                     "rdwr " +
                     idHex +
                     "\n"
                     "funcs 0fff8009\n"
                     "absent ENXIO\n"
                     "address 0x80 EINVAL\n"
                     "unknown ioctl ENOTTY\n"
                     "read absent ENXIO\n"
                     "read " +
                     idHex.substr(9, 6 * 3 - 1) +
                     "\n"
                     "other bus ENOENT\n");
}

// A bus descriptor shared across fork() behaves as the kernel's i2c-dev:
// each transaction whole, with its own reply, whichever process makes it;
// parent and child read different stretches at the same time.
TEST_F(HostToolsTest, ABusSharedAcrossForkGivesEachProcessItsOwnReplies) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import smbus2' 2>/dev/null"), 0) << "python3-smbus2 is not installed";
  SocketBoard& board = start("board");
  board.console("run 2s");
  int status = -1;
  const std::string got =
      board.host("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/i2c_fork_client.py 300", &status);
  ASSERT_EQ(status, 0) << got;
  EXPECT_NE(got.find("child 300 wrong 0 errors 0\n"), std::string::npos) << got;
  EXPECT_NE(got.find("parent 300 wrong 0 errors 0\n"), std::string::npos) << got;
  EXPECT_EQ(board.host("i2cget -y 1 0x28 0x03"), "0x4b\n") << "the board serves on";
}

// In real time the socket is served while the board runs on its own: the
// window answers once the firmware has started, and a console command in
// between still works.
TEST_F(HostToolsTest, RealTimeBoardServesTheSocketAsItRuns) {
  SocketBoard& board = start("board", true);
  std::string got;
  for (int attempt = 0; attempt < 100 && got != "0x16\n"; ++attempt) {
    got = board.host("i2cget -y 1 0x28 0x00");
    if (got != "0x16\n") usleep(100000);
  }
  EXPECT_EQ(got, "0x16\n");
  EXPECT_EQ(board.console("i2cget -y 1 0x28 0x03"), "0x4b\n");
  EXPECT_EQ(board.host("i2ctransfer -y 1 w1@0x28 0x03 r6"), "0x4b 0x56 0x38 0x34 0x36 0x32\n");
}

// A socket another board-sim serves is not taken over; a default directory
// that others may write (under /tmp, say) is not used.
TEST_F(HostToolsTest, SocketsThatAreNotOursAreRefused) {
  SocketBoard& first = start("first");
  boardsimtest::Process second = boardsimtest::Start(BINARY_DIR,
                                                     {"--virtual", "--eeprom", dir_ + "/second.bin", "--flash",
                                                      dir_ + "/second-flash.bin", "--i2c-socket", first.socket()},
                                                     dir_);
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(second, &out, &err, 30), 1);
  EXPECT_EQ(err,
            "board-sim: " + first.socket() + " is served by another board-sim (give another with --i2c-socket PATH)\n");
  EXPECT_EQ(first.host("i2cget -y 1 0x28 0x00"),
            "Error: Read failed\n");  // still the first's (its firmware not started)

  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((open + "/board-sim").c_str(), 0777), 0);
  ASSERT_EQ(chmod((open + "/board-sim").c_str(), 0777), 0);
  boardsimtest::Process third = boardsimtest::Start(
      BINARY_DIR, {"--virtual", "--eeprom", dir_ + "/third.bin", "--flash", dir_ + "/third-flash.bin"}, open);
  out.clear();
  err.clear();
  EXPECT_EQ(boardsimtest::Finish(third, &out, &err, 30), 0);
  EXPECT_EQ(err, "board-sim: the host I2C bus is not offered on a socket: " + open +
                     "/board-sim is not a directory of this user's, closed to others\n");
  EXPECT_EQ(access((open + "/board-sim/i2c.sock").c_str(), F_OK), -1);
}

// A board-sim whose 16 client slots and listen queue are full: a second one
// on its socket is refused at once, not held in a connect() that waits for
// the first to take it.
TEST_F(HostToolsTest, ASocketWhoseClientsFillItIsRefusedAtOnce) {
  SocketBoard& first = start("first");
  std::vector<int> clients;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", first.socket().c_str());
  // Connect until the queue stays full: the first takes 16 clients as it goes.
  for (int refusedInARow = 0; refusedInARow < 5 && clients.size() < 100;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      clients.push_back(fd);
      refusedInARow = 0;
      continue;
    }
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
    ++refusedInARow;
    usleep(50000);
  }
  ASSERT_GT(clients.size(), simapp::I2cSocketServer::kMaxClients) << "the first board-sim's slots were never full";
  boardsimtest::Process second = boardsimtest::Start(BINARY_DIR,
                                                     {"--virtual", "--eeprom", dir_ + "/second.bin", "--flash",
                                                      dir_ + "/second-flash.bin", "--i2c-socket", first.socket()},
                                                     dir_);
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(second, &out, &err, 10), 1) << "-1: still waiting after 10 s";
  EXPECT_EQ(err, "board-sim: " + first.socket() +
                     " is served by another board-sim, whose clients fill it (give another with --i2c-socket PATH)\n");
  for (int fd : clients) close(fd);
  EXPECT_EQ(first.host("i2cget -y 1 0x28 0x00"), "Error: Read failed\n");  // the first serves on
}

// A raw client of the socket, to send what no preload library would.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The reply's status and data; false when the server closed instead.
  bool reply(int32_t* status, std::vector<uint8_t>* data) {
    uint8_t header[12];
    if (!all(header, sizeof header)) return false;
    EXPECT_EQ(i2csock::Get32(header), i2csock::kMagic);
    *status = static_cast<int32_t>(i2csock::Get32(header + 8));
    data->resize(i2csock::Get32(header + 4) - 4);
    return all(data->data(), data->size());
  }
  bool closedByServer() {
    uint8_t b;
    return recv(fd_, &b, 1, 0) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool all(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
};

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t magic = i2csock::kMagic) {
  std::vector<uint8_t> f(8);
  i2csock::Put32(f.data(), magic);
  i2csock::Put32(f.data() + 4, static_cast<uint32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Offset write and a read of `length` (with `readFlags`), to the window.
std::vector<uint8_t> ReadRequest(uint8_t offset, uint8_t length, uint16_t readFlags = i2csock::kFlagRead) {
  return {i2csock::kTransfer,
          2,
          0,
          0,
          0x28,
          0,
          0,
          0,
          1,
          0,
          0,
          0,
          0x28,
          0,
          static_cast<uint8_t>(readFlags),
          static_cast<uint8_t>(readFlags >> 8),
          length,
          0,
          0,
          0,
          offset};
}

TEST_F(HostToolsTest, SocketAnswersGarbageAndOutlivesClientsThatVanish) {
  SocketBoard& board = start("board");
  board.console("run 2s");
  int32_t status = 0;
  std::vector<uint8_t> data;
  {
    // A sound frame with unsound content: refused, the connection stays.
    RawClient c(board.socket());
    ASSERT_TRUE(c.connected());
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                                              // no body
        {i2csock::kTransfer, 0, 0, 0},                                   // no messages
        {7, 1, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0},                         // unknown kind
        {i2csock::kTransfer, 1, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0},        // address beyond 7 bits
        {i2csock::kTransfer, 1, 0, 0, 0x28, 0, 0, 0, 4, 0, 0, 0, 1, 2},  // write data missing
        {i2csock::kTransfer, 1, 0, 0, 0x28, 0, 0, 0x20, 4, 0, 0, 0},     // 8 KiB + 1 read
    };
    for (const auto& body : bad) {
      c.send(Frame(body));
      ASSERT_TRUE(c.reply(&status, &data));
      EXPECT_EQ(status, -EINVAL) << body.size();
    }
    c.send(Frame({i2csock::kTransfer, 1, 0, 0, 0x28, 0, 0x10, 0, 0, 0, 0, 0}));  // 10-bit address flag
    ASSERT_TRUE(c.reply(&status, &data));
    EXPECT_EQ(status, -EOPNOTSUPP);
    c.send(Frame(ReadRequest(0x03, 6)));
    ASSERT_TRUE(c.reply(&status, &data));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "KV8462");
    // A count-first read: the count byte at offset 0 and the 22 bytes it counts.
    c.send(Frame(ReadRequest(0x00, 1, i2csock::kFlagCountFirst | i2csock::kFlagRead)));
    ASSERT_TRUE(c.reply(&status, &data));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(data.size(), 23u);
    EXPECT_EQ(data[0], 22);
  }
  {
    // A broken frame: answered once, then the connection is closed.
    RawClient c(board.socket());
    c.send(Frame({1, 2, 3}, 0x12345678u));
    ASSERT_TRUE(c.reply(&status, &data));
    EXPECT_EQ(status, -EPROTO);
    EXPECT_TRUE(c.closedByServer());
    RawClient huge(board.socket());
    std::vector<uint8_t> header(8);
    i2csock::Put32(header.data(), i2csock::kMagic);
    i2csock::Put32(header.data() + 4, static_cast<uint32_t>(i2csock::kMaxBody + 1));
    huge.send(header);
    ASSERT_TRUE(huge.reply(&status, &data));
    EXPECT_EQ(status, -EPROTO);
  }
  {
    // Clients that vanish inside a frame or before their reply leave nothing behind.
    RawClient half(board.socket());
    std::vector<uint8_t> f = Frame(ReadRequest(0x00, 4));
    f.resize(f.size() - 3);
    half.send(f);
    half.close();
    RawClient gone(board.socket());
    gone.send(Frame(ReadRequest(0x90, 4)));
    gone.close();
  }
  EXPECT_EQ(board.host("i2cget -y 1 0x28 0x00"), "0x16\n");
  EXPECT_EQ(board.console("i2cget -y 1 0x28 0x03"), "0x4b\n");
}

}  // namespace
