#include "serial_console.h"

#include "serial/Uart.h"

namespace serialtest {

bool WaitForLines(sim::Board& board, size_t count, sim::Nanos timeout) {
  return board.runUntil([&] { return board.terminal().lines().size() >= count; }, timeout);
}

bool WaitForBanner(sim::Board& board, sim::Nanos timeout) { return WaitForLines(board, 1, timeout); }

std::vector<std::string> Exchange(sim::Board& board, const std::string& line, sim::Nanos settle) {
  const size_t before = board.terminal().lines().size();
  board.terminal().typeLine(line);
  board.runUntil([&] { return !board.terminal().typing(); }, 10 * sim::kSecond);
  board.runFor(settle);
  std::vector<std::string> lines;
  for (size_t i = before; i < board.terminal().lines().size(); ++i) lines.push_back(board.terminal().lines()[i].text);
  return lines;
}

void TypeWithMainLoopHeld(sim::Board& board, const std::string& text) {
  sim::SerialTerminal& terminal = board.terminal();
  terminal.type(text);
  board.callOnChip([&] {
    while (terminal.typing()) HAL_Delay(1);
    HAL_Delay(1);
  });
}

std::vector<std::string> WaitingLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < SerialHost.UsedBuffer; ++i) {
    const int slot = (SerialHost.ActiveBufferRead + i) % kSerialSlots;
    if (SerialHost.Complete[slot] == 0u) break;
    lines.emplace_back(reinterpret_cast<const char*>(SerialHost.Buffer[slot]), SerialHost.Size[slot]);
  }
  return lines;
}

std::string RingBreach() {
  if (SerialHost.UsedBuffer > kSerialSlots) return "UsedBuffer " + std::to_string(SerialHost.UsedBuffer);
  if (SerialHost.ActiveBufferRead >= kSerialSlots) return "ActiveBufferRead out of range";
  if (SerialHost.ActiveBufferWrite >= kSerialSlots) return "ActiveBufferWrite out of range";
  int complete = 0;
  for (int i = 0; i < kSerialSlots; ++i) {
    if (SerialHost.Size[i] > kSerialSlotStored) return "Size of slot " + std::to_string(i);
    if (SerialHost.Buffer[i][kSerialSlotBytes - 1] != 0u) return "last byte of slot " + std::to_string(i);
    complete += SerialHost.Complete[i] != 0u;
  }
  if (complete != SerialHost.UsedBuffer) return "complete slots do not match UsedBuffer";
  return "";
}

}  // namespace serialtest

void SerialBoardTest::SetUp() {
  StartedBoardTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(serialtest::WaitForBanner(*board)) << "no version banner";
  ASSERT_EQ(board->terminal().lines()[0].text, "SwVer KV8462 V1.27");
  board->terminal().clearReceived();
  runMs(20);  // the first receiver check has run
}
