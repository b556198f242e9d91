// supervisor-ctl against board-sim through the i2c-dev preload library:
// every sub-command, each effect seen in the register window (the console's
// i2cget), the store (eeprom dump), the event log (ShowLogEntries on the
// serial line) or the board; and the exit statuses for a missing bus and an
// absent device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "board_sim_socket.h"
#include "scratch_dir.h"

namespace {

class SupervisorCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(board_.start(dir_, "board"));
    board_.console("run 2s");
  }
  void TearDown() override {
    std::string rest;
    EXPECT_EQ(board_.finish(&rest), 0) << rest;
  }
  // supervisor-ctl ARGS: its output, and the exit status.
  std::string ctl(const std::string& args, int* status) {
    return board_.host(std::string(BINARY_DIR) + "/tools/supervisor-ctl " + args, status);
  }
  std::string ok(const std::string& args) {
    int status = -1;
    const std::string got = ctl(args, &status);
    EXPECT_EQ(status, 0) << args << "\n" << got;
    return got;
  }
  // A window register as the console reads it.
  std::string reg(const char* offset) { return board_.console(std::string("i2cget -y 1 0x28 ") + offset); }
  // The event log's newest entry's code and value ("CODE VALUE").
  std::string newestLogEntry() {
    board_.console("serial ShowLogEntries");
    const std::string got = board_.console("run 1s");
    const size_t line = got.rfind("LogEntries ");
    if (line == std::string::npos) return "(no log) " + got;
    const std::string entries = got.substr(line, got.find('\n', line) - line);
    const size_t comma = entries.rfind(',');
    const std::string newest =
        entries.substr(comma == std::string::npos ? std::string("LogEntries ").size() : comma + 1);
    // day month hour minute second code value
    size_t at = 0;
    for (int field = 0; field < 5; ++field) at = newest.find(' ', at + 1);
    return newest.substr(at + 1);
  }

  boardtest::ScratchDir scratch_{"board-sim-ctl"};
  std::string dir_ = scratch_.path();
  boardsimtest::SocketBoard board_;
};

TEST_F(SupervisorCtlTest, EverySubCommandHasItsEffect) {
  const std::string id = ok("id");
  EXPECT_NE(id.find("firmware         KV8462 V1.27\n"), std::string::npos) << id;
  EXPECT_NE(id.find(": ok\n"), std::string::npos) << id;

  EXPECT_EQ(ok("status"),
            "reset cause            0x00 (none)\n"
            "boot progress          0x00\n"
            "last reboot reason     0x00\n"
            "announced reason       0x00\n"
            "uptime before reboot   0 min\n"
            "watchdog mode          1 (armed)\n"
            "watchdog remaining     stopped\n");
  EXPECT_EQ(ok("unlock").rfind("unlocked with key 0x", 0), 0u);

  // The time-out: the register, and the store once the main loop took it.
  EXPECT_EQ(ok("watchdog timeout 30"), "kernel watchdog time-out 30 s\n");
  EXPECT_EQ(reg("0xa0"), "0x1e\n");
  board_.console("run 200ms");
  EXPECT_NE(board_.console("eeprom dump").find("00: 01 1b 01 1e"), std::string::npos);

  // Boot progress to mode 3: the countdown runs with the time-out.
  ok("boot-progress 0x01");
  ok("boot-progress 0x81");
  board_.console("run 100ms");
  std::string status = ok("status");
  EXPECT_NE(status.find("watchdog mode          3 (running)\n"), std::string::npos) << status;
  EXPECT_NE(status.find("boot progress          0x81 (boot complete)\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("watchdog remaining     stopped"), std::string::npos) << status;

  EXPECT_EQ(ok("watchdog off"), "supervision off\n");
  board_.console("run 100ms");
  status = ok("status");
  EXPECT_NE(status.find("watchdog mode          0 (off)\nwatchdog remaining     stopped\n"), std::string::npos)
      << status;
  ok("watchdog reload");
  board_.console("run 100ms");
  EXPECT_NE(ok("status").find("watchdog mode          3 (running)\n"), std::string::npos);

  // A reboot request: the reason, the cause, the log entry.
  EXPECT_EQ(ok("reboot 0x12"), "host reboot requested\n");
  board_.console("run 3s");
  EXPECT_EQ(reg("0x83"), "0x12\n");
  EXPECT_EQ(reg("0x80"), "0x24\n");
  EXPECT_EQ(newestLogEntry(), "2 18");
  EXPECT_EQ(ok("announce 7"), "reboot reason announced for 10 s\n");
  EXPECT_EQ(reg("0x84"), "0x07\n");

  // The snapshot decoded: the same bytes as the window holds.
  const std::string snapshot = ok("service snapshot");
  EXPECT_NE(snapshot.find("  huart1.gState                  0x20\n"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("  EEDebugInfo                    0x"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("  EEDebugInfo                    " + reg("0xcf")), std::string::npos) << snapshot;

  ok("service dump");
  EXPECT_NE(board_.console("run 500ms").find("I2C-UART-DEBUG"), std::string::npos);
  ok("service serial-reinit");
  board_.console("run 100ms");
  EXPECT_EQ(reg("0xc0"), "0x00\n");  // taken

  // The store reset formats the store: time-out 120 again.
  EXPECT_EQ(ok("store-reset"), "store reset requested\n");
  board_.console("run 3s");
  EXPECT_NE(board_.console("eeprom dump").find("00: 01 1b 01 78"), std::string::npos);

  // Supervisor reset, re-initialisation, power cycle: the board restarts.
  ok("service reset");
  EXPECT_NE(board_.console("run 3s").find("reset"), std::string::npos);
  EXPECT_EQ(newestLogEntry(), "31 62");
  ok("service reinit");
  board_.console("run 2s");
  EXPECT_EQ(reg("0x84"), "0x00\n");
  EXPECT_EQ(ok("power-cycle"), "power cycle requested\n");
  EXPECT_NE(board_.console("run 3s").find("power-on reset"), std::string::npos);
  ok("service watchdog-test");
  EXPECT_NE(board_.console("run 10s").find("watchdog reset"), std::string::npos);
  EXPECT_EQ(newestLogEntry(), "31 63");
}

TEST_F(SupervisorCtlTest, ExitStatusesSayWhatFailed) {
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"-b 7 status", 3, "supervisor-ctl: cannot open /dev/i2c-7: No such file or directory\n"},
      {"-a 0x29 status", 4, "supervisor-ctl: no device answers at 0x29 on /dev/i2c-1\n"},
      {"-a 0x29 unlock", 4, "supervisor-ctl: no device answers at 0x29 on /dev/i2c-1\n"},
      {"watchdog timeout 256", 2, "usage: supervisor-ctl"},
      {"reboot", 2, "usage: supervisor-ctl"},
      {"service nonsense", 2, "usage: supervisor-ctl"},
      {"-a 0x80 id", 2, "supervisor-ctl: -a needs a number (0x00-0x7f)\n"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string got = ctl(c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << "\n" << got;
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.args << "\n" << got;
  }
}

// The time-out printed is the one the board goes by: the supervisor raises
// 1-19 s to 20 s and takes 0 as supervision off (the register keeps what
// was written), as the store's bytes 2 (mode) and 3 (time-out) then show.
TEST_F(SupervisorCtlTest, TheTimeOutPrintedIsTheOneTheBoardUses) {
  struct Case {
    const char* args;
    const char* printed;
    const char* storeRow;  // the dump's first row from offset 0
  };
  const Case cases[] = {
      {"watchdog timeout 5", "kernel watchdog time-out 20 s (5 s written; 20 s is the smallest)\n", "00: 01 1b 01 14"},
      {"watchdog timeout 19", "kernel watchdog time-out 20 s (19 s written; 20 s is the smallest)\n",
       "00: 01 1b 01 14"},
      {"watchdog timeout 20", "kernel watchdog time-out 20 s\n", "00: 01 1b 01 14"},
      {"watchdog timeout 0", "kernel watchdog time-out 0: supervision off\n", "00: 01 1b 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ok(c.args), c.printed);
    board_.console("run 200ms");
    const std::string dump = board_.console("eeprom dump");
    EXPECT_NE(dump.find(c.storeRow), std::string::npos) << dump;
  }
}

}  // namespace

// --json: one object on standard output that a program can take apart,
// with the same facts as the text.
TEST_F(SupervisorCtlTest, JsonGivesTheResultAsOneObject) {
  const nlohmann::json id = nlohmann::json::parse(ok("--json id"));
  EXPECT_EQ(id.at("firmware"), "KV8462 V1.27");
  EXPECT_EQ(id.at("crc32_ok"), true);
  EXPECT_EQ(id.at("block").size(), 27u);
  const nlohmann::json status = nlohmann::json::parse(ok("--bus=1 --json status"));
  EXPECT_EQ(status.at("reset_cause_meaning"), "none") << status.dump();
  EXPECT_EQ(status.at("watchdog_mode_name"), "armed") << status.dump();
  EXPECT_TRUE(status.at("watchdog_remaining_ms").is_null()) << "stopped: " << status.dump();
  const nlohmann::json done = nlohmann::json::parse(ok("--json boot-progress 0x05"));
  EXPECT_EQ(done.at("done"), "boot progress written");
  EXPECT_EQ(reg("129"), "0x05\n");
  const nlohmann::json snapshot = nlohmann::json::parse(ok("--json service snapshot"));
  EXPECT_EQ(snapshot.at("snapshot").size(), 16u);
}
