// A host that keeps its I2C bus busy with a long transfer while the
// supervisor needs the bus as a master for its clock reads: the supervisor
// gives up on the clock instead of waiting through the host's transfer, keeps
// feeding its independent watchdog and never restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/main_wdg.h"
#include "devices/host_processor.h"
#include "devices/serial_terminal.h"
#include "mcu/iwdg.h"
#include "register_window.h"
#include "serial_console.h"

using sim::kMilli;
using sim::kSecond;

TEST_F(BoardTest, AHostReadingTheWholeWindowAtStartDoesNotRestartTheSupervisor) {
  runMs(1000);  // the first start is formatting the blank store
  sim::HostProcessor::Message read;
  read.address7 = kWindowAddress7;
  read.read = true;
  read.length = 65535;  // about 5.9 s of bus time at 100 kHz
  bool done = false;
  int status = 1;
  board->host().startTransfer({read}, [&](const sim::HostProcessor::Result& r) {
    done = true;
    status = r.status;
  });
  ASSERT_TRUE(board->runUntil([&] { return done; }, 10 * kSecond));
  EXPECT_EQ(status, 0) << "the host's read went through";
  runSeconds(8);  // longer than the watchdog's time-out

  EXPECT_EQ(board->restartCount(), 0);
  const auto& refreshes = board->chip().iwdg().refreshTimes();
  ASSERT_FALSE(refreshes.empty());
  EXPECT_LT(board->now() - refreshes.back(), 1100 * kMilli) << "the main loop keeps feeding the watchdog";
  std::vector<std::string> lines;
  for (const auto& l : board->terminal().lines()) lines.push_back(l.text);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SwVer KV8462 V1.27"), 1) << "one start, one banner";
  // The clock reads during the host's transfer failed and said so.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rtc-error"), lines.end());

  // Both interfaces answer afterwards.
  RegisterWindowClient w(*board);
  EXPECT_EQ(w.readByte(0), 22) << "the identification block";
  EXPECT_EQ(serialtest::Exchange(*board, "GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  EXPECT_TRUE(board->chip().violations().empty()) << board->chip().violations().front();
}
