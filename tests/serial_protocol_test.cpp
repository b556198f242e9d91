// Command line syntax: tokens, the command table and the number syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serial/Protocol.h"

namespace {
struct Split {
  int count;
  std::vector<std::string> tokens;
};
Split SplitOf(const std::string& text, int max = 10) {
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  char* tokens[10] = {};
  Split s{splitString(line.data(), tokens, max), {}};
  const int filled = s.count < 0 ? max : s.count;
  for (int i = 0; i < filled; ++i) s.tokens.emplace_back(tokens[i]);
  return s;
}
}  // namespace

TEST(CommandSyntax, NumberSyntax) {
  struct Case {
    const char* token;
    uint32_t value;
  };
  const Case cases[] = {
      {"250", 250u},
      {"0x1F", 31u},
      {"x1F", 31u},
      {"7x1F", 31u},
      {"0X1F", 0u},
      {"0x123456789", 0x12345678u},
      {"0xG1", 1u},
      {"0x1G", 16u},
      {"0x", 0u},
      {"12abc", 12u},
      {"-1", 4294967295u},
      {"-2", 4294967294u},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999", 4294967295u},
      {"-4294967295", 1u},
      {"-4294967296", 4294967295u},
      {" 42", 42u},
      {"+7", 7u},
      {"", 0u},
      {"abc", 0u},
      {"0x0A\r", 0xA0u},
      {"10\r", 10u},
      {"0xffffffff", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(GetValueFromStr(c.token), c.value) << '"' << c.token << '"';
}

TEST(CommandSyntax, HexDigitsStopAtTheMaximumOrTheEnd) {
  EXPECT_EQ(Hex2Int("123456789", 8), 0x12345678u);
  EXPECT_EQ(Hex2Int("ABCDEF", 2), 0xABu);
  EXPECT_EQ(Hex2Int("abc", 8), 0xABCu);
  EXPECT_EQ(Hex2Int("z", 8), 0u);
  EXPECT_EQ(Hex2Int("1z", 8), 0x10u) << "a non-digit takes its place as 0";
  EXPECT_EQ(Hex2Int("", 8), 0u);
}

TEST(CommandSyntax, TokensAreSeparatedByBlanksOnly) {
  struct Case {
    const char* line;
    Split expected;
  };
  const Case cases[] = {
      {"GetSwVer", {1, {"GetSwVer"}}},
      {"  GetSwVer  ", {1, {"GetSwVer"}}},
      {"a b  c", {3, {"a", "b", "c"}}},
      {"", {0, {}}},
      {"     ", {0, {}}},
      {"a\tb c\r", {2, {"a\tb", "c\r"}}},
      {"1 2 3 4 5 6 7 8 9 10", {10, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}},
      {"1 2 3 4 5 6 7 8 9 10 ", {10, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}},
      {"1 2 3 4 5 6 7 8 9 10 11", {-1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}},
  };
  for (const Case& c : cases) {
    const Split got = SplitOf(c.line);
    EXPECT_EQ(got.count, c.expected.count) << '"' << c.line << '"';
    EXPECT_EQ(got.tokens, c.expected.tokens) << '"' << c.line << '"';
  }
  EXPECT_EQ(SplitOf("a b c", 2).count, -1);
}

TEST(CommandSyntax, CommandTableMatchesWholeNamesExactly) {
  const char* names[kActionCount] = {"GetSwVer",
                                     "GetResetKey",
                                     "SetReset",
                                     "GetProgramKey",
                                     "SetProgram",
                                     "SetHotSwapVal",
                                     "p",
                                     "GetHotSwapVal",
                                     "r",
                                     "e",
                                     "GetDebugState",
                                     "GetTemperature",
                                     "GetTemperature2",
                                     "SetTemperature",
                                     "GetPowerSense",
                                     "SetRGBLeds",
                                     "GetFanRPM",
                                     "SetLogEntry",
                                     "ShowLogEntries",
                                     "SetFanSpeed",
                                     "GetOverTempTime",
                                     "DumpI2CEEProm",
                                     "t",
                                     "GetDebugMsg"};
  for (int id = 0; id < kActionCount; ++id) {
    EXPECT_STREQ(ActionRefList[id].Name, names[id]);
    EXPECT_EQ(ActionRefList[id].Length, std::strlen(names[id])) << names[id];
    EXPECT_EQ(ActionRefList[id].Id, id);
    EXPECT_EQ(GetAction(names[id]), id) << names[id];
  }
  for (const char* other : {"", "getswver", "GetSwVer\r", "GetSwVe", "GetSwVerX", "x", "T", " t", "GetTemperature3"}) {
    EXPECT_EQ(GetAction(other), -1) << '"' << other << '"';
  }
  EXPECT_EQ(GetAction(nullptr), -1);
}
