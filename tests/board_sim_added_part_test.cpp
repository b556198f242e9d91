// A part added to the board's description is one row: a second fan
// controller at a free address of the sensor bus is built and put on the
// bus, answers the chip, shows in the console's device and status commands,
// has its checks in the board's violations and starts afresh at power-on,
// with nothing else changed. A row that does not fit refuses the board.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "board_fixture.h"
#include "board_status.h"
#include "console.h"
#include "devices/fan_controller.h"
#include "hal_i2c.h"
#include "mcu/chip.h"
#include "mcu/i2c.h"
#include "monitoring/SensorBus.h"

namespace {

constexpr uint8_t kSecondFan = 0x96;  // free on the sensor bus

sim::BoardOptions WithRow(const sim::PartRow& row) {
  sim::BoardOptions options = boardtest::NewBoardOptions();
  options.parts.push_back(row);
  return options;
}

class AddedPartTest : public ::testing::Test {
 protected:
  boardtest::CheckedBoard board{WithRow({"fan2", "fan-controller", "i2c2", kSecondFan, {}})};

  std::string console(const std::string& line) {
    std::ostringstream out;
    simapp::ConsoleContext ctx{board, out, [this](sim::Nanos d) { board.runFor(d); }, ""};
    simapp::RunConsoleLine(ctx, line);
    return out.str();
  }
  // One register write from the chip's side of the sensor bus.
  HAL_StatusTypeDef chipWrite(uint8_t reg, uint8_t value) {
    HAL_StatusTypeDef s = HAL_ERROR;
    board.callOnChip(
        [&] { s = HAL_I2C_Mem_Write(&hi2c_Bus_B, kSecondFan, reg, I2C_MEMADD_SIZE_8BIT, &value, 1, 100); });
    return s;
  }
  sim::FanController& secondFan() { return *board.find<sim::FanController>("fan2"); }
};

}  // namespace

TEST_F(AddedPartTest, ASecondFanControllerIsOneRow) {
  ASSERT_NE(board.find<sim::FanController>("fan2"), nullptr);
  EXPECT_EQ(board.sensorDevice(kSecondFan), &secondFan());
  EXPECT_EQ(board.chip().i2c2().bus().targetFor(kSecondFan), &secondFan());
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));

  // The chip reaches it; the firmware's set-up never writes it, so a write
  // outside that set-up is the part's check failure, in the board's list.
  ASSERT_EQ(chipWrite(0x4C, 0x40), HAL_OK);
  EXPECT_EQ(secondFan().duty(), 0x40);
  ASSERT_EQ(chipWrite(0x10, 0x05), HAL_OK);
  board.expectViolation("fan controller 0x96: write of 0x5 to register 0x10");
  bool listed = false;
  for (const std::string& v : board.violations()) listed |= v.find("fan controller 0x96") != std::string::npos;
  EXPECT_TRUE(listed);

  // The console finds it on its bus by address.
  EXPECT_EQ(console("device sensor 0x96").rfind("fan controller 0x96\n     0  1  2", 0), 0u);
  console("temp 0x96 41");
  EXPECT_EQ(secondFan().temperature(), 41);
  EXPECT_NE(simapp::StatusBlock(board).find("0x88 answers, 0x96 answers (8-bit addresses)\n"), std::string::npos);
  console("device sensor 0x96 absent");
  EXPECT_FALSE(secondFan().present());
  EXPECT_NE(simapp::StatusBlock(board).find("0x88 answers, 0x96 absent (8-bit addresses)\n"), std::string::npos);
  const nlohmann::json status = nlohmann::json::parse(simapp::StatusJson(board));
  EXPECT_FALSE(status.at("buses").at("i2c2").at("0x96").get<bool>());
  EXPECT_TRUE(status.at("buses").at("i2c2").at("0x98").get<bool>());
  console("device sensor 0x96 present");

  // Power-on brings its registers back to their power-on values (full duty).
  board.powerCycle();
  board.runFor(sim::kMilli);
  EXPECT_EQ(secondFan().duty(), 0xFF);
}

TEST(AddedPart, ARowThatDoesNotFitRefusesTheBoard) {
  const struct Case {
    const char* what;
    sim::PartRow row;
  } cases[] = {
      {"unknown type", {"thing", "no-such-type", "i2c2", 0x96, {}}},
      {"unknown bus", {"fan2", "fan-controller", "i2c9", 0x96, {}}},
      {"address taken", {"fan2", "fan-controller", "i2c2", 0x98, {}}},
      {"role taken", {"fan", "fan-controller", "i2c2", 0x96, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(sim::Board board(WithRow(c.row)), std::logic_error);
  }
  // Refusing leaves no board behind: the next one builds.
  boardtest::CheckedBoard board;
  EXPECT_NE(board.find<sim::FanController>("fan"), nullptr);
}
