// USART1 as the chip has it and the port's own operations: frame timing,
// a port set up differently from the terminal, overrun, the initialisation
// ladder, a stuck transmitter and the formatted output primitives.
#include <gtest/gtest.h>

#include <cmath>

#include "core/IWDG.h"
#include "devices/eeprom_24c02.h"
#include "mcu/usart.h"
#include "serial/Uart.h"
#include "serial_console.h"
#include "store/RestartReason.h"

using serialtest::TypeWithMainLoopHeld;
using serialtest::WaitingLines;
using sim::kMilli;
using sim::kSecond;

namespace {
std::string SentBy(sim::Board& board, const std::function<void()>& send) {
  board.terminal().clearReceived();
  board.callOnChip(send);
  board.runFor(5 * kMilli);
  return board.terminal().receivedText();
}
}  // namespace

TEST_F(SerialBoardTest, CharactersTakeElevenBitTimesAt38400Baud) {
  EXPECT_EQ(SentBy(*board, [] { SendStrToRs232("0123456789\n"); }), "0123456789\n");
  const auto& got = terminal().received();
  ASSERT_EQ(got.size(), 11u);
  const double frameNs = 11.0 * 1e9 / 38400.0;  // 286.46 us
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(got[i].time - got[i - 1].time), frameNs, 100.0) << "character " << i;
  }
  EXPECT_EQ(board->chip().usart1().format().bitNs * 38400.0, 1e9);
  EXPECT_EQ(board->chip().usart1().format().parity, sim::SerialParity::Odd);
}

// Wrong word format or baud rate on the chip's side: the terminal sees
// garbage, and what it types does not arrive as typed.
TEST_F(SerialBoardTest, PortSetUpDifferentlyGarblesBothDirections) {
  struct Case {
    const char* what;
    uint32_t baud;
    uint32_t wordLength;
    uint32_t parity;
    sim::SerialFormat onTheLine;  // what the HAL must program for it
  };
  const Case cases[] = {
      {"even parity", 38400, UART_WORDLENGTH_9B, UART_PARITY_EVEN,
       sim::SerialFormat::of(38400, 8, sim::SerialParity::Even, 1)},
      {"no parity, 8 bits", 38400, UART_WORDLENGTH_8B, UART_PARITY_NONE,
       sim::SerialFormat::of(38400, 8, sim::SerialParity::None, 1)},
      {"7 data bits + parity", 38400, UART_WORDLENGTH_8B, UART_PARITY_ODD,
       sim::SerialFormat::of(38400, 7, sim::SerialParity::Odd, 1)},
      {"19200 Bd", 19200, UART_WORDLENGTH_9B, UART_PARITY_ODD,
       sim::SerialFormat::of(19200, 8, sim::SerialParity::Odd, 1)},
      {"57600 Bd", 57600, UART_WORDLENGTH_9B, UART_PARITY_ODD,
       sim::SerialFormat::of(57600, 8, sim::SerialParity::Odd, 1)},
  };
  const auto expectFormat = [this](const sim::SerialFormat& want, const char* what) {
    const sim::SerialFormat got = board->chip().usart1().format();
    EXPECT_NEAR(got.bitNs, want.bitNs, want.bitNs * 0.005) << what;  // BRR rounds to the kernel clock
    EXPECT_EQ(got.dataBits, want.dataBits) << what;
    EXPECT_EQ(got.parity, want.parity) << what;
    EXPECT_EQ(got.stopBits, want.stopBits) << what;
  };
  const std::string text = "The quick brown fox 0123456789\n";
  for (const Case& c : cases) {
    board->callOnChip([&] {
      huart1.Init.BaudRate = c.baud;
      huart1.Init.WordLength = c.wordLength;
      huart1.Init.Parity = c.parity;
      ASSERT_EQ(HAL_UART_Init(&huart1), HAL_OK);
      HAL_UART_Receive_Init(&huart1, nullptr, 100);
    });
    // The HAL programs the port as asked; the terminal then reads garbage.
    expectFormat(c.onTheLine, c.what);
    const std::string got = SentBy(*board, [&] { SendStrToRs232(text.c_str()); });
    EXPECT_TRUE(got != text || terminal().garbledCharacters() > 0) << c.what;
    TypeWithMainLoopHeld(*board, text);
    const std::vector<std::string> waiting = WaitingLines();
    EXPECT_TRUE(waiting.size() != 1 || waiting[0] + "\n" != text) << c.what;
    board->callOnChip([] { InitUsart1(38400); });
    expectFormat(sim::SerialTerminal::lineFormat(), "the firmware's own set-up again");
  }
  EXPECT_EQ(SentBy(*board, [&] { SendStrToRs232(text.c_str()); }), text) << "the right set-up again";
  EXPECT_EQ(terminal().garbledCharacters(), 0u);
}

TEST_F(SerialBoardTest, CharacterArrivingBeforeRdrWasReadIsAnOverrun) {
  TypeWithMainLoopHeld(*board, "ok\n");
  terminal().type("abcdefghij\n");
  board->callOnChip([this] {
    __disable_irq();
    BusyWaitCycles(48000u);  // 1 ms without interrupts: "a" waits in RDR, "b" and "c" find it full
    __enable_irq();
    while (terminal().typing()) HAL_Delay(1);
    HAL_Delay(1);
  });
  EXPECT_GE(board->chip().usart1().overruns(), 1u);
  // The damaged characters are dropped (the one in RDR with the overrun), the line goes on.
  const std::vector<std::string> waiting = WaitingLines();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0], "ok");
  EXPECT_EQ(waiting[1], "defghij");
  EXPECT_EQ(serialtest::RingBreach(), "");
}

TEST_F(BoardTest, FailedUartInitialisationsAreRetriedOnTheLadder) {
  board->faults().failNext(sim::step::kUartInit, 3);
  board->powerOn();
  ASSERT_TRUE(board->runUntil([] { return UartRxErrHdlCnt == 1u; }, kSecond));
  const sim::Nanos firstFailure = board->now();
  ASSERT_TRUE(board->runUntil([] { return UartRxErrHdlCnt == 3u; }, 2 * kSecond));
  // 300 ms before the second attempt, 600 ms before the third; each waits
  // 10 ms for the acknowledge that does not come.
  EXPECT_NEAR(static_cast<double>(board->now() - firstFailure) / kMilli, 920.0, 5.0);
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout));
  EXPECT_EQ(board->terminal().lines()[0].text, "SwVer KV8462 V1.27");
  EXPECT_EQ(UartRxErrHdlCnt, 3u);
  EXPECT_EQ(board->restartCount(), 0);
}

TEST_F(BoardTest, SixFailedUartInitialisationsRestartTheController) {
  board->faults().failNext(sim::step::kUartInit, 6);
  board->powerOn();
  ASSERT_TRUE(board->runUntil([this] { return board->restartCount() == 1; }, 15 * kSecond));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::Watchdog) << "the independent watchdog runs";
  EXPECT_EQ(board->eeprom().byteAt(0xFF), kRestartSerialSetup) << "restart reason left for the next start";
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout)) << "the port comes up after the restart";
  EXPECT_EQ(UartRxErrHdlCnt, 0u) << "counters start again at their load values";
}

TEST_F(SerialBoardTest, StuckTransmitterEndsTheSendEarly) {
  struct Case {
    uint16_t length;
    int result;
  };
  // One byte is taken into TDR and then never leaves: the second byte gets
  // no room (3); a single byte gets no transmission-complete (-1).
  const Case cases[] = {{5, 3}, {1, -1}};
  for (const Case& c : cases) {
    board->chip().usart1().setTransmitterStuck(true);
    int result = 99;
    uint32_t started = 0, ended = 0;
    board->callOnChip([&] {
      started = HAL_GetTick();
      result = SendToRs232Host("HELLO", c.length);
      ended = HAL_GetTick();
    });
    EXPECT_EQ(result, c.result) << "length " << c.length;
    EXPECT_NEAR(static_cast<double>(ended - started), 101.0, 2.0);
    EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
    EXPECT_EQ(board->chip().usart1().cr1() & USART_CR1_RXNEIE, 0u) << "the time-out switches reception off";
    board->chip().usart1().setTransmitterStuck(false);
    board->callOnChip([] { InitUsart1(38400); });
  }
  int idle = 99;
  board->callOnChip([&] { idle = SendToRs232Host("", 0); });
  EXPECT_EQ(idle, 0) << "length 0 on an idle transmitter";
}

TEST_F(SerialBoardTest, OutputPrimitivesFormatIntoBoundedBuffers) {
  struct Case {
    std::function<void()> send;
    std::string expected;
  };
  const std::string longName(150, 'n');
  const std::string longPrefix(60, 'p');
  const Case cases[] = {
      {[] { SendHexValToRs232Host(0xDF, 0); }, "0xDF "},
      {[] { SendHexValToRs232Host(0, 0); }, "0x0 "},
      {[] { SendHexValToRs232Host(0xFFFFFFFFu, 1); }, "0xFFFFFFFF \n"},
      {[] { SendStrHexValToRs232Host("Reg=", 0x1Fu, 1); }, "Reg=0x1F \n"},
      {[&] { SendStrHexValToRs232Host(longPrefix.c_str(), 0x1Fu, 0); }, std::string(49, 'p')},
      {[] { SendAction2Str("SwVer", "KV8462 V1.27"); }, "SwVer KV8462 V1.27\n"},
      {[&] { SendAction2Str(longName.c_str(), "v"); }, std::string(99, 'n')},
      {[] { SendToRs232Host("abcdef", 3); }, "abc"},
      {[] { SendToRs232Host("a\0b", 3); }, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(SentBy(*board, c.send), c.expected);
}
