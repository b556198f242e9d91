// The host's i2c-tools of the board-sim console against the register window:
// i2c-tools' arguments, output and error texts.
#include <gtest/gtest.h>

#include <sstream>

#include "board_fixture.h"
#include "core/main_wdg.h"
#include "devices/host_window_client.h"
#include "hostif/I2C.h"
#include "i2c_tools/host_i2c_tools.h"
#include "register_window.h"

namespace {

class ConsoleI2cTest : public HostWindowTest {
 protected:
  using Tool = int (*)(sim::HostProcessor&, const std::vector<std::string>&, std::ostream&, std::ostream&);
  // Runs a tool; returns its exit code, output in out_, diagnostics in err_.
  int run(Tool tool, std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return tool(board->host(), args, out_, err_);
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
};

}  // namespace

TEST_F(ConsoleI2cTest, DumpOfAFreshBoardInI2cToolsLayout) {
  ASSERT_EQ(run(sim::I2cDumpTool, {"-y", "1", "0x28"}), 0);
  EXPECT_EQ(err(), "No size specified (using byte-data access)\n");
  std::istringstream lines(out());
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0], "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
  EXPECT_EQ(rows[1], "00: 16 30 10 4b 56 38 34 36 32 00 00 00 00 00 01 00    ?0?KV8462.....?.");
  EXPECT_EQ(rows[2],
            "10: 1b 00 00 70 02 01 80 2d 86 ae 49 00 00 00 00 00    ?..p??"
            "?-??I.....");
  for (int r = 3; r <= 8; ++r) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%x0: ", r - 1);
    EXPECT_EQ(rows[r], std::string(prefix) + "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00    ................");
  }
  // The upper half of a fresh window: the kernel time-out of the formatted
  // store (120 s) at 160, zero elsewhere but for the key that reading 144
  // on the way issued; that key unlocks the window.
  const std::string zeros = " 00 00 00 00 00 00 00 00 00 00 00 00    ................";
  EXPECT_EQ(rows[9], "80: 00 00 00 00" + zeros);
  EXPECT_EQ(rows[11], "a0: 78 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00    x...............");
  for (int r : {12, 13, 14, 15}) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%x0:", r - 1);
    EXPECT_EQ(rows[r], std::string(prefix) + " 00 00 00 00" + zeros) << rows[r];
  }
  ASSERT_EQ(rows[10].substr(0, 4), "90: ");
  EXPECT_EQ(rows[10].substr(15, 36), zeros.substr(0, 36)) << rows[10];
  const uint32_t key = static_cast<uint32_t>(std::stoul(
      rows[10].substr(4, 2) + rows[10].substr(7, 2) + rows[10].substr(10, 2) + rows[10].substr(13, 2), nullptr, 16));
  EXPECT_NE(key, 0u);
  ASSERT_TRUE(sim::HostWindowClient(board->host()).answerKey(key).ok());
  EXPECT_EQ(SecurityWriteEnable, 1);
  // Mode 1 (armed) from the freshly formatted store; the countdown stopped:
  // 0xFFFFFFFF behind the mode byte.
  EXPECT_EQ(rows[16], "f0: 00 00 00 00 00 00 00 00 00 00 00 01 ff ff ff ff    ...........?....");
}

TEST_F(ConsoleI2cTest, GetSetAndTheUnlockCommand) {
  ASSERT_EQ(run(sim::I2cGetTool, {"-y", "1", "0x28", "0x10"}), 0);
  EXPECT_EQ(out(), "0x1b\n");
  // A protected register ignores a locked write, takes it after unlock.
  ASSERT_EQ(run(sim::I2cSetTool, {"-y", "1", "0x28", "0xa0", "0x2d"}), 0);
  EXPECT_EQ(out(), "");
  ASSERT_EQ(run(sim::I2cSetTool, {"-y", "-r", "1", "0x28", "0xa0", "0x2d"}), 0);
  EXPECT_EQ(out().rfind("Warning - data mismatch - wrote 0x2d, read back 0x", 0), 0u) << out();
  ASSERT_EQ(run(sim::UnlockWindowTool, {}), 0);
  EXPECT_EQ(out().rfind("write unlock: key 0x", 0), 0u) << out();
  EXPECT_EQ(SecurityWriteEnable, 1);
  ASSERT_EQ(run(sim::I2cSetTool, {"-y", "-r", "1", "0x28", "0xa0", "0x2d"}), 0);
  EXPECT_EQ(out(), "Value 0x2d written, readback matched\n");
  // Word read, SMBus byte order: low byte first.
  ASSERT_EQ(run(sim::I2cGetTool, {"-y", "1", "0x28", "0x01", "w"}), 0);
  EXPECT_EQ(out(), "0x1030\n");
  ASSERT_EQ(run(sim::I2cGetTool, {"-y", "1", "0x28", "0x03", "i", "6"}), 0);
  EXPECT_EQ(out(), "0x4b 0x56 0x38 0x34 0x36 0x32\n");
}

TEST_F(ConsoleI2cTest, TransferReadsTheKeyAsTheExampleDoes) {
  ASSERT_EQ(run(sim::I2cTransferTool, {"-y", "1", "w1@0x28", "0x90", "r4"}), 0);
  char expected[64];
  std::snprintf(expected, sizeof expected, "0x%02x 0x%02x 0x%02x 0x%02x\n", SecureKeyForTimeOut >> 24,
                (SecureKeyForTimeOut >> 16) & 0xFF, (SecureKeyForTimeOut >> 8) & 0xFF, SecureKeyForTimeOut & 0xFF);
  EXPECT_EQ(out(), expected);
  // A suffix fills the message (0x41 0x42 0x43 0x44 at 0x86-0x89); a read
  // without an offset goes on behind the written bytes; each read message
  // prints a line.
  ASSERT_EQ(run(sim::I2cTransferTool, {"-y", "1", "w5@0x28", "0x86", "0x41+", "r2", "w1", "0x87", "r2"}), 0);
  EXPECT_EQ(out(), "0x00 0x00\n0x42 0x43\n");
}

TEST_F(ConsoleI2cTest, FailuresPrintWhatI2cToolsPrints) {
  struct Case {
    Tool tool;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {sim::I2cGetTool, {"-y", "1", "0x29", "0x00"}, 2, "Error: Read failed\n"},
      {sim::I2cSetTool, {"-y", "1", "0x29", "0x00", "0x01"}, 1, "Error: Write failed\n"},
      {sim::I2cTransferTool,
       {"-y", "1", "w1@0x29", "0x00"},
       1,
       "Error: Sending messages failed: No such device or address\n"},
      {sim::I2cGetTool,
       {"-y", "2", "0x28"},
       1,
       "Error: Could not open file `/dev/i2c-2' or `/dev/i2c/2': No such file or directory\n"},
      {sim::I2cDumpTool, {"-y", "1", "0x78"}, 1, "Error: Chip address out of range (0x08-0x77)!\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.tool, c.args), c.exitCode) << c.args[2];
    EXPECT_EQ(err().substr(0, c.err.size()), c.err) << c.args[2];
    EXPECT_EQ(out(), "");
  }
  // A dump of an absent chip shows every byte as failed.
  ASSERT_EQ(run(sim::I2cDumpTool, {"-y", "-r", "0x00-0x0f", "1", "0x29", "b"}), 0);
  EXPECT_EQ(out(),
            "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
            "00: XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX    XXXXXXXXXXXXXXXX\n");
}
