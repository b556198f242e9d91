// Confirmation keys and the privileged commands on the serial line: the
// windows of both key kinds, wrong and missing keys, the board reset through
// the hot-swap controller with its restart reason, and the hand-over to the
// chip's bootloader.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/Tick.h"
#include "devices/hotswap_controller.h"
#include "hal.h"
#include "mcu/flash_memory.h"
#include "mcu/system_memory.h"
#include "serial/KeyMultipliers.h"
#include "serial/SecureKey.h"
#include "serial_console.h"
#include "store_scenario.h"

using sim::kMilli;
using sim::kSecond;
using Lines = std::vector<std::string>;

namespace {
// Asks for a key and returns the number the reply carries (0 when there is none).
uint32_t RequestKey(sim::Board& board, const std::string& command, const std::string& name) {
  const Lines reply = serialtest::Exchange(board, command);
  if (reply.size() != 1 || reply[0].rfind(name + " ", 0) != 0) return 0;
  return static_cast<uint32_t>(std::stoul(reply[0].substr(name.size() + 1)));
}

std::string Hex(uint32_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(key));
  return text;
}
}  // namespace

// The controller is taken off the bus, so an accepted "SetReset" answers
// "do Reset!" and "NoAck" and the board stays up for the next case.
TEST_F(SerialBoardTest, KeyWindowsAndKeyChecks) {
  board->hotSwapPins().setPresent(false);
  struct Case {
    const char* request;
    const char* name;
    double waitSeconds;
    const char* confirm;
    enum { Decimal, Hexadecimal, Wrong, Missing } form;
    Lines reply;
  };
  const Lines accepted = {"do Reset!", "NoAck"};
  const Lines refused = {"Key is not valid"};
  const Case cases[] = {
      {"GetResetKey", "ResetKey", 59.5, "SetReset", Case::Decimal, accepted},
      {"GetResetKey", "ResetKey", 60.5, "SetReset", Case::Decimal, refused},
      {"GetProgramKey", "ProgramKey", 4.5, "SetReset", Case::Hexadecimal, accepted},
      {"GetProgramKey", "ProgramKey", 5.5, "SetProgram", Case::Decimal, refused},
      {"GetProgramKey", "ProgramKey", 5.5, "SetReset", Case::Hexadecimal, refused},
      {"GetResetKey", "ResetKey", 1.0, "SetReset", Case::Wrong, {}},
      {"GetProgramKey", "ProgramKey", 1.0, "SetProgram", Case::Wrong, {}},
      {"GetResetKey", "ResetKey", 1.0, "SetReset", Case::Missing, refused},
      {"GetResetKey", "ResetKey", 1.0, "SetProgram", Case::Missing, refused},
  };
  for (const Case& c : cases) {
    const uint32_t key = RequestKey(*board, c.request, c.name);
    ASSERT_NE(key, 0u) << c.request;
    EXPECT_EQ(SecureKey, key);
    runSeconds(c.waitSeconds);
    std::string line = c.confirm;
    switch (c.form) {
      case Case::Decimal: line += " " + std::to_string(key); break;
      case Case::Hexadecimal: line += " " + Hex(key); break;
      case Case::Wrong: line += " " + std::to_string(key + 2u); break;
      case Case::Missing: break;
    }
    EXPECT_EQ(exchange(line), c.reply) << c.request << ", " << c.waitSeconds << " s, " << line;
  }
  // A refused "SetProgram" left the firmware running.
  EXPECT_EQ(exchange("GetSwVer"), Lines{"SwVer KV8462 V1.27"});
}

TEST_F(SerialBoardTest, KeyWindowEndWithdrawsTheKey) {
  ASSERT_NE(RequestKey(*board, "GetProgramKey", "ProgramKey"), 0u);
  EXPECT_GT(SecureKeyTimer, 4900);
  runSeconds(5.1);
  EXPECT_EQ(SecureKey, 0u);
  EXPECT_EQ(SecureKeyTimer, -1);
  // Without a key pending even the key 1 is refused with the message.
  EXPECT_EQ(exchange("SetReset 1"), Lines{"Key is not valid"});
}

TEST_F(SerialBoardTest, KeyRequestedAtTickZeroIsItsMultiplier) {
  struct Case {
    uint8_t kind;
    uint32_t multiplier;
    const char* name;
  };
  for (const Case& c : {Case{1u, kResetKeyMultiplier, "ResetKey"}, Case{0u, kProgramKeyMultiplier, "ProgramKey"}}) {
    terminal().clearReceived();
    board->callOnChip([&] {
      __disable_irq();  // the tick may not move between the store and the request
      uwTick = 0;
      SendSecureKey(c.kind);
      __enable_irq();
    });
    EXPECT_EQ(SecureKey, c.multiplier) << c.name;
    ASSERT_TRUE(serialtest::WaitForLines(*board, 1));
    EXPECT_EQ(terminal().lines()[0].text, std::string(c.name) + " " + std::to_string(c.multiplier));
  }
}

TEST_F(SerialBoardTest, SetResetPowerCyclesTheBoardAndTheNextStartLogsReason59) {
  const uint32_t key = RequestKey(*board, "GetResetKey", "ResetKey");
  ASSERT_NE(key, 0u);
  terminal().clearReceived();
  terminal().typeLine("SetReset " + std::to_string(key));
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, 2 * kSecond));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::PowerOn);
  EXPECT_EQ(board->hotSwap().resetRequests(), 1);
  ASSERT_FALSE(terminal().lines().empty());
  EXPECT_EQ(terminal().lines()[0].text, "do Reset!");
  EXPECT_EQ(board->eeprom().contents()[0xFF], 59);  // stored before the request, read by the next start

  ASSERT_TRUE(boardtest::WaitUntilStarted(*board));
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().code, 1);
  EXPECT_EQ(entries.back().value, 5);
  EXPECT_EQ(board->eeprom().contents()[0xFF], 0);
  EXPECT_TRUE(storetest::Violations(*board).empty());
}

TEST_F(SerialBoardTest, SetProgramHandsTheChipToItsBootloader) {
  const uint32_t key = RequestKey(*board, "GetProgramKey", "ProgramKey");
  ASSERT_NE(key, 0u);
  const size_t entriesBefore = storetest::EntriesOldestFirst(board->eeprom().contents()).size();
  terminal().clearReceived();
  terminal().typeLine("SetProgram " + std::to_string(key));
  ASSERT_TRUE(board->runUntil([&] { return board->chip().inBootloader(); }, 2 * kSecond));
  EXPECT_EQ(terminal().receivedText(), "\n");
  EXPECT_EQ(board->eeprom().contents()[0xFF], 61);
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(entries.size(), entriesBefore + 1);
  EXPECT_EQ(entries.back().code, 31);
  EXPECT_EQ(entries.back().value, 61);

  // What the firmware left at the jump.
  ASSERT_EQ(board->chip().jumps().size(), 1u);
  const sim::JumpRecord& jump = board->chip().jumps()[0];
  EXPECT_EQ(jump.address, sim::SystemMemory::kBootloaderEntry);
  EXPECT_EQ(jump.msp, sim::SystemMemory::kBootloaderStack);
  EXPECT_TRUE(jump.primask);
  EXPECT_EQ(jump.rccCr, 0x00004283u);  // HSI on and ready, trim 16, PLL off
  EXPECT_EQ(jump.rccCfgr, 0u);
  EXPECT_EQ(jump.rccCfgr2, 0u);
  EXPECT_EQ(jump.rccCfgr3, 0u);
  EXPECT_EQ(jump.rccCir, 0u);
  EXPECT_EQ(jump.hclkHz, 8000000u);
  EXPECT_EQ(jump.sysTickCtrl, 0u);
  EXPECT_EQ(jump.sysTickLoad, 0u);
  EXPECT_EQ(jump.sysTickVal, 0u);
  EXPECT_EQ(jump.memMode, 1u);  // system memory at 0
  uint32_t atZero = 0;
  board->callOnChip([&] { atZero = board->chip().busRead(0x00000004u); });
  EXPECT_EQ(atZero, sim::SystemMemory::kBootloaderEntry);
  EXPECT_TRUE(storetest::Violations(*board).empty());

  // The bootloader answers at the programmer's rate in 8E1.
  terminal().setFormat(sim::SerialFormat::of(57600, 8, sim::SerialParity::Even, 1));
  terminal().clearReceived();
  terminal().type(std::string("\x7F\x02\xFD", 3));  // synchronisation, Get ID
  ASSERT_TRUE(board->runUntil([&] { return terminal().received().size() >= 6; }, kSecond));
  const std::string expected("\x79\x79\x01\x04\x40\x79", 6);
  EXPECT_EQ(terminal().receivedText(), expected);
  EXPECT_EQ(terminal().garbledCharacters(), 0u);

  // A power cycle brings the firmware back; reason 61 was logged before the jump, not again.
  terminal().setFormat(sim::SerialTerminal::lineFormat());
  terminal().clearReceived();
  board->powerCycle();
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout));
  EXPECT_EQ(terminal().lines()[0].text, "SwVer KV8462 V1.27");
  const auto after = storetest::EntriesOldestFirst(board->eeprom().contents());
  EXPECT_EQ(after.size(), entriesBefore + 1);
  EXPECT_EQ(board->eeprom().contents()[0xFF], 0);
}
