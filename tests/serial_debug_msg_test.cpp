// The serial diagnostic line with its two counters moved apart: failed
// initialisations of the port ("URXErr") and re-initialisations after a send
// time-out stalled reception ("URXInit"). Receive errors on single characters
// move neither.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/IWDG.h"
#include "devices/serial_terminal.h"
#include "mcu/faults.h"
#include "mcu/usart.h"
#include "serial/Uart.h"
#include "serial_console.h"

using sim::kSecond;

namespace {

// A send times out on the stuck transmitter; the receiver check brings the
// port back up.
void StallAndRecover(sim::Board& board) {
  sim::Usart& usart = board.chip().usart1();
  usart.setTransmitterStuck(true);
  board.terminal().typeLine("GetSwVer");
  ASSERT_TRUE(board.runUntil([&] { return (usart.cr1() & USART_CR1_RXNEIE) == 0u; }, kSecond));
  usart.setTransmitterStuck(false);
  const uint16_t before = UartRxReInitCnt;
  ASSERT_TRUE(board.runUntil([&] { return UartRxReInitCnt != before && (usart.cr1() & USART_CR1_RXNEIE) != 0u; },
                             11 * kSecond));
  board.terminal().clearReceived();  // the byte left in the transmitter went out when it moved again
}

}  // namespace

TEST(DebugMessage, EachCounterShowsAfterItsOwnName) {
  struct Case {
    const char* what;
    int failedInits;  // at the first start, before the port comes up
    int stalls;
    bool receiveErrors;
    const char* line;
  };
  const Case cases[] = {
      {"two failed initialisations", 2, 0, false, "DBG: URXInit=0 URXErr=2"},
      {"one stall", 0, 1, false, "DBG: URXInit=1 URXErr=0"},
      {"three failed initialisations, two stalls", 3, 2, false, "DBG: URXInit=2 URXErr=3"},
      {"damaged characters", 0, 0, true, "DBG: URXInit=0 URXErr=0"},
  };
  for (const Case& c : cases) {
    sim::Board board;
    if (c.failedInits > 0) board.faults().failNext(sim::step::kUartInit, c.failedInits);
    ASSERT_TRUE(serialtest::WaitForLines(board, 1, 10 * kSecond)) << c.what;
    for (int i = 0; i < c.stalls; ++i) StallAndRecover(board);
    if (c.receiveErrors) {
      sim::SerialTerminal& terminal = board.terminal();
      terminal.corruptCharacter(terminal.charactersQueued() + 1, sim::SerialLineError::Parity);
      terminal.corruptCharacter(terminal.charactersQueued() + 3, sim::SerialLineError::Framing);
      terminal.corruptCharacter(terminal.charactersQueued() + 5, sim::SerialLineError::Noise);
      (void)serialtest::Exchange(board, "GetSwVer");
    }
    EXPECT_EQ(serialtest::Exchange(board, "GetDebugMsg"), std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(board.restartCount(), 0) << c.what;
  }
}
