// The fan in the host-reset paths: full speed when the host resets itself,
// and the fan fault check re-armed by a reset the supervisor makes.
#include <gtest/gtest.h>

#include "devices/fan_controller.h"
#include "host_scenario.h"
#include "monitoring/FanCtrl.h"

using Lines = std::vector<std::string>;

namespace {

class HostFanTest : public HostBoardTest {
 protected:
  std::vector<std::pair<int, int>> fanFaults() {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : host().log()) {
      if (e.code == 8) out.emplace_back(e.code, e.value);
    }
    return out;
  }
};

}  // namespace

TEST_F(HostFanTest, HostResettingItselfSetsTheFanToFullSpeed) {
  EXPECT_EQ(exchange("SetFanSpeed 100"), Lines{"Ack"});
  EXPECT_EQ(board->fanController().duty(), 100u);
  host().resetItself();
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(board->fanController().duty(), 0xFFu);
  EXPECT_EQ(FanSpeed, 0xFFu) << "taken as the duty to come back to";
  EXPECT_EQ(exchange("SetFanSpeed 100"), Lines{"Ack"});
  EXPECT_EQ(board->fanController().duty(), 100u);
}

// One fan fault entry until the host CPU is reset by the supervisor; the
// host's own reset does not re-arm the check.
TEST_F(HostFanTest, FanFaultIsLoggedOnceUntilTheSupervisorResetsTheHost) {
  board->fanController().setStalled(true);
  runSeconds(3);
  EXPECT_EQ(fanFaults(), (std::vector<std::pair<int, int>>{{8, 0}}));
  host().resetItself();
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  runSeconds(3);
  EXPECT_EQ(fanFaults().size(), 1u) << "the host's own reset leaves the check off";
  EXPECT_EQ(host().requestReboot(0x12), 0);
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  runSeconds(3);
  EXPECT_EQ(fanFaults(), (std::vector<std::pair<int, int>>{{8, 0}, {8, 0}})) << "re-armed by the reboot";
  EXPECT_EQ(FanRpmFaultEnable, 0u);
}
