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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_sim_process.h"
#include "firmware/hostif/Crc32.h"
#include "i2c_socket_protocol.h"

namespace {

struct SimBoard {
  boardsimtest::Process process;
  std::string socket;
  std::string pending;  // output not yet taken
  int marks = 0;
};

class HostToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/board-sim-i2c-tools-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    for (const char* tool : {"/usr/sbin/i2cget", "/usr/sbin/i2cset", "/usr/sbin/i2cdump", "/usr/sbin/i2ctransfer",
                             "/usr/sbin/i2cdetect"}) {
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: the Debian package i2c-tools";
    }
  }
  void TearDown() override {
    for (SimBoard* b : boards_) {
      std::string out, err;
      EXPECT_EQ(boardsimtest::Finish(b->process, &out, &err, 30), 0) << b->pending << out << err;
      delete b;
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  // board-sim in virtual time with its own state file and socket.
  SimBoard& start(const std::string& name) {
    auto* b = new SimBoard;
    boards_.push_back(b);
    b->socket = dir_ + "/" + name + ".sock";
    b->process = boardsimtest::Start(BINARY_DIR, {"--virtual", "--eeprom", dir_ + "/" + name + ".bin", "--i2c-socket", b->socket},
                                     dir_);
    EXPECT_TRUE(boardsimtest::ReadUntil(b->process.out, "host I2C bus 1 on " + b->socket, &b->pending, 30))
        << b->pending;
    return *b;
  }

  // One console line; what it printed (the echo of the line left out).
  std::string console(SimBoard& b, const std::string& line) {
    type(b, line);
    return printed(b, line);
  }
  // The line and a mark behind it...
  void type(SimBoard& b, const std::string& line) {
    const std::string text = line + "\nmark-" + std::to_string(++b.marks) + "\n";
    EXPECT_EQ(write(b.process.in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // ... and what the line printed, once the mark is echoed.
  std::string printed(SimBoard& b, const std::string& line) {
    const std::string endEcho = "> mark-" + std::to_string(b.marks) + "\n";
    EXPECT_TRUE(boardsimtest::ReadUntil(b.process.out, endEcho, &b.pending, 120)) << b.pending;
    const size_t end = b.pending.find(endEcho);
    std::string got = b.pending.substr(0, end);
    b.pending.erase(0, end + endEcho.size());
    const std::string echo = "> " + line + "\n";
    const size_t at = got.find(echo);
    return at == std::string::npos ? got : got.substr(at + echo.size());
  }

  // A command through scripts/host-exec.sh on `b`'s socket: standard output
  // and error together, and the exit status.
  std::string host(const SimBoard& b, const std::string& command, int* status = nullptr) {
    const std::string line = "BOARD_SIM_PRELOAD=" + std::string(BINARY_DIR) + "/tools/libi2c-preload.so " +
                             std::string(SOURCE_DIR) + "/scripts/host-exec.sh --socket " + b.socket + " sh -c '" +
                             command + "' 2>&1";
    std::FILE* p = popen(line.c_str(), "r");
    std::string got;
    char buffer[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) got.append(buffer, n);
    const int s = p != nullptr ? pclose(p) : -1;
    if (status != nullptr) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return got;
  }

  std::string dir_;
  std::vector<SimBoard*> boards_;
};

struct Step {
  std::string command;  // KEY: the key the last read of 144 gave
  int exitStatus;       // of the real tool
};

TEST_F(HostToolsTest, RealToolsAndTheConsoleImitationPrintTheSame) {
  SimBoard& real = start("real");
  SimBoard& imitation = start("imitation");
  for (SimBoard* b : {&real, &imitation}) console(*b, "run 2s");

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
    type(imitation, command);  // the two boards work at the same time
    const std::string got = host(real, command, &status);
    EXPECT_EQ(status, s.exitStatus) << command << "\n" << got;
    EXPECT_EQ(got, printed(imitation, command)) << command;
    if (command == "i2ctransfer -y 1 w1@0x28 0x90 r4") key = got.substr(0, got.find('\n'));
  }
  // The handshake took: the protected register holds what was written.
  EXPECT_EQ(host(real, "i2cget -y 1 0x28 0xa0"), "0x1e\n");
  EXPECT_NE(host(real, "i2cdetect -y 1").find("20: -- -- -- -- -- -- -- -- 28 "), std::string::npos);
}

TEST_F(HostToolsTest, Smbus2ReadsTheIdBlockAndFailuresGiveTheAdapterErrno) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import smbus2' 2>/dev/null"), 0) << "python3-smbus2 is not installed";
  SimBoard& board = start("board");
  console(board, "run 2s");
  int status = -1;
  const std::string got = host(board, "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/i2c_dev_client.py", &status);
  ASSERT_EQ(status, 0) << got;

  // The identification block: its count, the version text and a CRC-32 of
  // bytes 0-22 that holds.
  const std::string prefix = "i2c-block ";
  const size_t at = got.find(prefix);
  ASSERT_NE(at, std::string::npos) << got;
  std::vector<uint8_t> id;
  for (size_t k = at + prefix.size(); id.size() < 27; k += 3) id.push_back(static_cast<uint8_t>(std::stoul(got.substr(k, 2), nullptr, 16)));
  EXPECT_EQ(id[0], 22);
  EXPECT_EQ(std::string(id.begin() + 3, id.begin() + 9), "KV8462");
  const uint32_t crc = calculateCrc32(id.data(), 23);
  EXPECT_EQ((uint32_t{id[23]} << 24) | (uint32_t{id[24]} << 16) | (uint32_t{id[25]} << 8) | id[26], crc);

  std::string idHex = got.substr(at + prefix.size(), 27 * 3 - 1);
  std::string smbusBlock = idHex.substr(3, 22 * 3 - 1);  // the count byte is the SMBus block's count
  EXPECT_EQ(got, "i2c-block " + idHex + "\n"
                 "smbus-block " + smbusBlock + "\n"
                 "rdwr " + idHex + "\n"
                 "funcs 0fff8009\n"
                 "absent ENXIO\n"
                 "address 0x80 EINVAL\n"
                 "unknown ioctl ENOTTY\n"
                 "read absent ENXIO\n"
                 "read " + idHex.substr(9, 6 * 3 - 1) + "\n"
                 "other bus ENOENT\n");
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
  void send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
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
  return {i2csock::kTransfer, 2, 0, 0, 0x28, 0, 0, 0, 1, 0, 0, 0,
          0x28, 0, static_cast<uint8_t>(readFlags), static_cast<uint8_t>(readFlags >> 8), length, 0, 0, 0, offset};
}

TEST_F(HostToolsTest, SocketAnswersGarbageAndOutlivesClientsThatVanish) {
  SimBoard& board = start("board");
  console(board, "run 2s");
  int32_t status = 0;
  std::vector<uint8_t> data;
  {
    // A sound frame with unsound content: refused, the connection stays.
    RawClient c(board.socket);
    ASSERT_TRUE(c.connected());
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                    // no body
        {i2csock::kTransfer, 0, 0, 0},         // no messages
        {7, 1, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0},  // unknown kind
        {i2csock::kTransfer, 1, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0},  // address beyond 7 bits
        {i2csock::kTransfer, 1, 0, 0, 0x28, 0, 0, 0, 4, 0, 0, 0, 1, 2},  // write data missing
        {i2csock::kTransfer, 1, 0, 0, 0x28, 0, 0, 0x20, 4, 0, 0, 0},  // 8 KiB + 1 read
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
    RawClient c(board.socket);
    c.send(Frame({1, 2, 3}, 0x12345678u));
    ASSERT_TRUE(c.reply(&status, &data));
    EXPECT_EQ(status, -EPROTO);
    EXPECT_TRUE(c.closedByServer());
    RawClient huge(board.socket);
    std::vector<uint8_t> header(8);
    i2csock::Put32(header.data(), i2csock::kMagic);
    i2csock::Put32(header.data() + 4, static_cast<uint32_t>(i2csock::kMaxBody + 1));
    huge.send(header);
    ASSERT_TRUE(huge.reply(&status, &data));
    EXPECT_EQ(status, -EPROTO);
  }
  {
    // Clients that vanish inside a frame or before their reply leave nothing behind.
    RawClient half(board.socket);
    std::vector<uint8_t> f = Frame(ReadRequest(0x00, 4));
    f.resize(f.size() - 3);
    half.send(f);
    half.close();
    RawClient gone(board.socket);
    gone.send(Frame(ReadRequest(0x90, 4)));
    gone.close();
  }
  EXPECT_EQ(host(board, "i2cget -y 1 0x28 0x00"), "0x16\n");
  EXPECT_EQ(console(board, "i2cget -y 1 0x28 0x03"), "0x4b\n");
}

}  // namespace
