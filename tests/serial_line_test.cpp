// The serial line driver on the board: what reaches the ring of lines,
// recovery of the port, and the output primitives, seen through the service
// terminal on USART1.
#include <gtest/gtest.h>

#include <random>

#include "core/IWDG.h"
#include "core/Tick.h"
#include "devices/eeprom_24c02.h"
#include "mcu/usart.h"
#include "serial/Uart.h"
#include "serial_console.h"
#include "store/RestartReason.h"

using serialtest::RingBreach;
using serialtest::TypeWithMainLoopHeld;
using serialtest::WaitingLines;
using sim::kMilli;
using sim::kSecond;

TEST_F(BoardTest, VersionBannerAfterStart) {
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout));
  EXPECT_EQ(board->terminal().lines()[0].text, "SwVer KV8462 V1.27");
  EXPECT_EQ(board->terminal().garbledCharacters(), 0u);
  EXPECT_TRUE(board->chip().violations().empty()) << board->chip().violations().front();
}

// What a typed text leaves in the ring while nobody consumes it.
TEST_F(SerialBoardTest, LinesAsTheyReachTheRing) {
  const std::string c49(49, 'a');
  const std::string c50(50, 'b');
  struct Case {
    std::string typed;
    std::vector<std::string> waiting;
  };
  const Case cases[] = {
      {c49 + "\n", {c49}},
      {c50 + "\nnext\n", {"next"}},                                     // over-long line discarded, the next one whole
      {std::string(300, 'c') + "\nafter\n", {"after"}},                 // far too long
      {"GetSwVer\r\n", {"GetSwVer\r"}},                                 // carriage return kept
      {"\n", {""}},                                                     // lone line feed: an empty line
      {std::string("a\tb\0c", 5) + "\n", {std::string("a\tb\0c", 5)}},  // tab and NUL stored like letters
      {"one\ntwo\n", {"one", "two"}},
  };
  for (const Case& c : cases) {
    TypeWithMainLoopHeld(*board, c.typed);
    EXPECT_EQ(WaitingLines(), c.waiting) << "typed " << c.typed.size() << " bytes";
    EXPECT_EQ(RingBreach(), "");
    board->callOnChip([] { InitUsart1(38400); });  // empty the ring for the next case
  }
}

TEST_F(SerialBoardTest, ThirtyLinesHeldAndTheThirtyFirstDropped) {
  std::string typed;
  for (int i = 0; i < 31; ++i) typed += "line" + std::to_string(i) + "\n";
  TypeWithMainLoopHeld(*board, typed);
  ASSERT_EQ(SerialHost.UsedBuffer, 30u);
  const std::vector<std::string> waiting = WaitingLines();
  ASSERT_EQ(waiting.size(), 30u);
  EXPECT_EQ(waiting.front(), "line0");
  EXPECT_EQ(waiting.back(), "line29");
  EXPECT_EQ(RingBreach(), "");

  // The main loop consumes one line per pass; reception goes on with what
  // arrives next: the 31st line is gone, the next one arrives whole.
  runMs(50);
  EXPECT_EQ(SerialHost.UsedBuffer, 0u);
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
}

TEST_F(SerialBoardTest, ReceptionResumesWithTheNextCharacterAfterOneLineIsConsumed) {
  std::string typed;
  for (int i = 0; i < 30; ++i) typed += "x\n";
  TypeWithMainLoopHeld(*board, typed + "lost");
  ASSERT_EQ(SerialHost.UsedBuffer, 30u);
  // One line consumed (the loop is still held), then the tail of a longer line arrives.
  board->callOnChip([] {
    SerialLine line;
    ASSERT_TRUE(TakeSerialLine(&line));
    ReleaseSerialLine(&line);
  });
  TypeWithMainLoopHeld(*board, "tail\n");
  const std::vector<std::string> waiting = WaitingLines();
  ASSERT_EQ(waiting.size(), 30u);
  EXPECT_EQ(waiting.back(), "tail");
}

TEST_F(SerialBoardTest, CharacterWithAReceiveErrorIsMissingFromItsLine) {
  const sim::SerialLineError errors[] = {sim::SerialLineError::Parity, sim::SerialLineError::Framing,
                                         sim::SerialLineError::Noise};
  for (sim::SerialLineError error : errors) {
    terminal().injectReceiveError(terminal().charactersQueued() + 2, error);  // the 'C'
    TypeWithMainLoopHeld(*board, "ABCDEF\n");
    EXPECT_EQ(WaitingLines(), std::vector<std::string>{"ABDEF"}) << static_cast<int>(error);
    board->callOnChip([] { InitUsart1(38400); });
  }
  EXPECT_EQ(UartRxErrHdlCnt, 0u) << "receive errors are not counted";
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"}) << "reception stays armed";
}

TEST_F(SerialBoardTest, ReinitialisationDiscardsWaitingLines) {
  TypeWithMainLoopHeld(*board, "GetSwVer\nGetSwVer\nGetSwVer\n");
  ASSERT_EQ(SerialHost.UsedBuffer, 3u);
  board->callOnChip([] { InitUsart1(38400); });
  EXPECT_EQ(SerialHost.UsedBuffer, 0u);
  EXPECT_EQ(RingBreach(), "");
  runMs(50);
  EXPECT_TRUE(terminal().lines().empty());
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  EXPECT_EQ(UartRxReInitCnt, 0u) << "re-initialisations other than the stall check are not counted here";
}

// A re-initialisation (host reset path, in an interrupt) between taking a
// line and releasing it: the release leaves the new ring alone.
TEST_F(SerialBoardTest, ReleaseAfterAReinitialisationLeavesTheNewRingAlone) {
  TypeWithMainLoopHeld(*board, "old\n");
  board->callOnChip([this] {
    SerialLine taken;
    ASSERT_TRUE(TakeSerialLine(&taken));
    EXPECT_STREQ(taken.Text, "old");
    InitUsart1(38400);
    terminal().typeLine("new");
    while (terminal().typing()) HAL_Delay(1);
    HAL_Delay(1);
    ReleaseSerialLine(&taken);
  });
  EXPECT_EQ(WaitingLines(), std::vector<std::string>{"new"});
  EXPECT_EQ(RingBreach(), "");
  runMs(5);
  EXPECT_EQ(SerialHost.UsedBuffer, 0u);
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
}

TEST_F(SerialBoardTest, SendTimeOutStallsReceptionUntilTheCheckRestoresIt) {
  // Let the first periodic check pass, so the next one is due in 10 s.
  board->chip().usart1().setTransmitterStuck(true);
  terminal().typeLine("GetSwVer");
  ASSERT_TRUE(board->runUntil([this] { return (board->chip().usart1().cr1() & USART_CR1_RXNEIE) == 0u; }, kSecond))
      << "the send time-out switches reception off";
  const sim::Nanos stalledAt = board->now();
  board->chip().usart1().setTransmitterStuck(false);
  runMs(300);
  terminal().clearReceived();
  EXPECT_TRUE(exchange("GetSwVer").empty()) << "nothing is received while stalled";

  ASSERT_TRUE(board->runUntil(
      [this] { return UartRxReInitCnt == 1u && (board->chip().usart1().cr1() & USART_CR1_RXNEIE) != 0u; },
      11 * kSecond));
  EXPECT_LE(board->now() - stalledAt, 10 * kSecond + 10 * kMilli);
  EXPECT_EQ(board->eeprom().byteAt(0xFF), kRestartSerialReceiver) << "recorded, with no restart";
  EXPECT_EQ(board->restartCount(), 0);
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  runSeconds(25);
  EXPECT_EQ(UartRxReInitCnt, 1u) << "an armed receiver is left alone";
}

TEST_F(SerialBoardTest, ReceiverCheckStandsStillWhileLinesWait) {
  // A line waits in the ring: the check's countdown does not move.
  TypeWithMainLoopHeld(*board, "GetSwVer\n");
  board->callOnChip([] {
    const int32_t before = UartRxCheckTimer;
    HAL_Delay(3000);
    EXPECT_EQ(UartRxCheckTimer, before);
  });
}
