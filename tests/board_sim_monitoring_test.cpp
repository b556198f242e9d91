// board-sim's monitoring commands as a script drives them: physical
// settings reaching the firmware's report, raw register bytes, a part taken
// off its bus, the LED states, and the errors for bad arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "board_sim_process.h"
#include "scratch_dir.h"

namespace {

// Runs board-sim in virtual time on the script with a fresh EEPROM file of
// its own; returns everything it printed.
std::string RunScript(const std::string& script) {
  const boardtest::ScratchDir scratch("board-sim-monitoring");
  if (scratch.path().empty()) return "";
  const std::string path = scratch.path() + "/session.txt";
  std::ofstream(path) << script;
  boardsimtest::StartOptions merged;
  merged.errorToOutput = true;
  return boardsimtest::RunToEnd(
             {"--virtual", "--keep-going", "--show-leds", "--eeprom", scratch.path() + "/eeprom.bin", "--script", path},
             scratch.path(), merged)
      .out;
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

}  // namespace

TEST(BoardSimMonitoring, CommandsReachTheFirmwareAndTheParts) {
  const std::string out = RunScript(
      "run 2s\n"
      "temp 0x9A.4 96\n"
      "temp 0x9C.3 75\n"
      "temp 0x98 -5\n"
      "device sensor 0x9A set 4 0xC1 0x90\n"
      "serial GetTemperature2 1\n"
      "run 1500ms\n"
      "device sensor 0x9C absent\n"
      "run 1200ms\n"
      "serial GetTemperature2 0\n"
      "device sensor 0x9C present\n"
      "device sensor 0x98 set 0x46 0x5F 0x1A\n"
      "serial GetFanRPM 1\n"
      "run 1200ms\n"
      "leds\n");
  EXPECT_TRUE(Has(out, "Temperature2 250 249 249 960 250 249 750 250 -50")) << out;
  EXPECT_TRUE(Has(out, "Temperature2 250 249 249 960 X X X X -50")) << out;
  EXPECT_TRUE(Has(out, "FanRPM 799")) << out;  // 0x1A5F = 6751
  EXPECT_TRUE(Has(out, "RGB 0xFF3000")) << "960 is above slot 3's yellow (950)\n" << out;
  EXPECT_TRUE(Has(out, "\nLD13 ")) << out;
  EXPECT_TRUE(Has(out, "\nRGB ")) << out;
}

TEST(BoardSimMonitoring, BadArgumentsAreRefusedWithAReason) {
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"temp 0x9A.0 20", "temp: channels are 1 to 4"},
      {"temp 0x9A.1 hot", "temp: a temperature in degrees Celsius"},
      {"temp 0x98 200", "temp: the fan controller reads whole degrees from -128 to 127"},
      {"temp 0x80 20", "temp: 0x80 is no fan controller"},
      {"temp 0x9B.1 20", "temp: the temperature monitors are 0x9A and 0x9C"},
      {"temp", "usage: temp"},
      {"fan full-speed -3", "fan: a full speed from 0 to 100000 RPM"},
      {"fan spin", "usage: fan"},
      {"device sensor 0x90", "device: no part at 0x90 on sensor"},
      {"device spi 0x9A", "device: BUS is one of sensor, bus0, bus1, i2c1"},
      {"device sensor 0x9A set 15 1 2", "device: temperature monitor 0x9A has no registers 0x0F to 0x10"},
      {"device sensor 0x9A set 4 0x100", "device: bytes are 0 to 0xFF: 0x100"},
      {"device sensor 0x9A set", "usage: device"},
      {"device bus1 0xA0 set 0xFF 1 2", "device: EEPROM 0xA0 has no registers 0xFF to 0x100"},
      {"leds now", "usage: leds"},
  };
  std::string script;
  for (const Case& c : cases) script += std::string(c.line) + "\n";
  const std::string out = RunScript(script);
  for (const Case& c : cases) EXPECT_TRUE(Has(out, c.reply)) << c.line << "\n" << out;
}
