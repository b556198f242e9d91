// The chip's bootloader writing the whole 64 KB flash at 57600 Bd 8E1 the
// way a flash programmer does (mass erase, then 256 Write Memory blocks of
// 256 bytes, each waiting for its ACK): board time of the write and board
// seconds per host second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "board.h"
#include "devices/serial_terminal.h"
#include "mcu/flash_memory.h"

namespace {

// The limit is 5 s of board time, not host time. The count covers everything received since the
// last clearReceived().
bool WaitForBytes(sim::Board& board, size_t count) {
  return board.runUntil([&] { return board.terminal().received().size() >= count; }, 5 * sim::kSecond);
}

// Sends the bytes and waits for the one-byte answer (ACK or NACK).
bool Send(sim::Board& board, const std::string& bytes, size_t answers) {
  // An earlier ACK left in the buffer would satisfy the wait at once, so it goes before the new
  // bytes are typed.
  board.terminal().clearReceived();
  board.terminal().type(bytes);
  // The wait comes first in the condition, so back() is reached only once an answer is there.
  // Anything but 0x79 (ACK) counts as refusal.
  return WaitForBytes(board, answers) && board.terminal().received().back().byte == 0x79;
}

// Most significant byte first, then the XOR of the four as checksum: 0x08000100 becomes 08 00 01
// 00 09.
std::string Address(uint32_t a) {
  std::string s{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                static_cast<char>(a)};
  s.push_back(static_cast<char>(s[0] ^ s[1] ^ s[2] ^ s[3]));
  return s;
}

void EnterBootloader(sim::Board& board) {
  sim::SerialTerminal& t = board.terminal();
  board.runUntil([&] { return !t.lines().empty(); }, 10 * sim::kSecond);
  t.clearReceived();
  t.typeLine("GetProgramKey");
  board.runUntil([&] { return !t.lines().empty(); }, sim::kSecond);
  // The key is the text after the reply's first space. Without a space, find() gives npos, the + 1
  // wraps to 0 and the whole line is taken.
  const std::string key = t.lines().front().text.substr(t.lines().front().text.find(' ') + 1);
  t.typeLine("SetProgram " + key);
  board.runUntil([&] { return board.chip().inBootloader(); }, 2 * sim::kSecond);
  board.runFor(5 * sim::kMilli);
  t.setFormat(sim::SerialFormat::of(57600, 8, sim::SerialParity::Even, 1));
}

}  // namespace

static void BM_BootloaderWritesTheWholeFlash(benchmark::State& state) {
  double boardSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Board board;
    EnterBootloader(board);
    state.ResumeTiming();
    const sim::Nanos start = board.now();
    // 0x7F lets the bootloader measure the baud rate, 44 BB is Extended Erase with its complement,
    // FF FF 00 the mass erase with checksum. The explicit lengths keep the zero byte in the
    // string.
    bool ok = Send(board, "\x7F", 1) && Send(board, std::string("\x44\xBB", 2), 1) &&
              Send(board, std::string("\xFF\xFF\x00", 3), 1);
    for (uint32_t block = 0; ok && block < sim::FlashMemory::kSize / 256; ++block) {
      std::string data(256, static_cast<char>(block));
      // The checksum covers the length byte too (0xFF, for 256 bytes), hence the start value. The
      // 256 equal data bytes cancel out, leaving 0xFF.
      uint8_t x = 0xFF;
      for (char c : data) x ^= static_cast<uint8_t>(c);
      ok = Send(board, std::string("\x31\xCE", 2), 1) &&
           Send(board, Address(sim::FlashMemory::kBase + block * 256), 1) &&
           Send(board, std::string(1, '\xFF') + data + std::string(1, static_cast<char>(x)), 1);
    }
    if (!ok) state.SkipWithError("the bootloader refused a step");
    boardSeconds += static_cast<double>(board.now() - start) / 1e9;
  }
  state.counters["board_s"] = boardSeconds / static_cast<double>(state.iterations());
  // kIsRate divides by the measured time, which leaves out the paused start-up and bootloader
  // entry.
  state.counters["board_s_per_host_s"] = benchmark::Counter(boardSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BootloaderWritesTheWholeFlash)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
