// The chip's USART bootloader model under bad input: commands without their
// complement or not offered, bad checksums, addresses outside the memories
// and ranges across their ends, writes onto programmed flash, a mismatched
// serial format, random bytes and a programmer that stops in the middle of
// a block. Each gets the documented NACK, and the flash holds whole blocks,
// old or new, in memory and in what it tells its state file.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "core/main_wdg.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "mcu/flash_memory.h"
#include "serial_console.h"
#include "store_scenario.h"
#include "wiring.h"

using sim::kMilli;
using sim::kSecond;
using Bytes = std::vector<uint8_t>;

namespace {
constexpr uint8_t kAck = 0x79, kNack = 0x1F;

Bytes Address(uint32_t a) {
  Bytes b{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(a)};
  b.push_back(static_cast<uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3]));
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Cmd(uint8_t c) { return {c, static_cast<uint8_t>(~c)}; }
Bytes Block(const Bytes& data, bool goodChecksum = true) {
  Bytes b;
  b.reserve(data.size() + 2);
  b.push_back(static_cast<uint8_t>(data.size() - 1));
  uint8_t x = b[0];
  for (uint8_t d : data) {
    x ^= d;
    b.push_back(d);
  }
  b.push_back(goodChecksum ? x : static_cast<uint8_t>(x ^ 0x5A));
  return b;
}
// The 1 KB page that holds a flash address.
uint16_t PageOf(uint32_t address) {
  return static_cast<uint16_t>((address - sim::FlashMemory::kBase) / sim::FlashMemory::kPageSize);
}

Bytes ErasePages(const std::vector<uint16_t>& pages, bool goodChecksum = true) {
  const uint16_t n = static_cast<uint16_t>(pages.size() - 1);
  Bytes b{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (uint16_t p : pages) {
    b.push_back(static_cast<uint8_t>(p >> 8));
    b.push_back(static_cast<uint8_t>(p));
  }
  uint8_t x = 0;
  for (uint8_t v : b) x ^= v;
  b.push_back(goodChecksum ? x : static_cast<uint8_t>(~x));
  return b;
}
}  // namespace

// A board with running firmware that can hand the chip to its bootloader.
class BootloaderBoardTest : public SerialBoardTest {
 protected:
  // From the running firmware: a program key, "SetProgram", the programmer's format.
  void enterBootloader() {
    terminal().setFormat(sim::SerialTerminal::lineFormat());
    const std::vector<std::string> reply = exchange("GetProgramKey");
    ASSERT_EQ(reply.size(), 1u);
    terminal().typeLine("SetProgram " + reply[0].substr(reply[0].find(' ') + 1));
    ASSERT_TRUE(board->runUntil([&] { return board->chip().inBootloader(); }, 2 * kSecond));
    runMs(5);
    terminal().setFormat(sim::SerialFormat::of(57600, 8, sim::SerialParity::Even, 1));
  }
  // After a reset that the bootloader asked for: the firmware's banner.
  void awaitFirmware() {
    terminal().setFormat(sim::SerialTerminal::lineFormat());
    terminal().clearReceived();
    ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout));
    ASSERT_EQ(terminal().lines()[0].text, "SwVer KV8462 V1.27");
    runMs(20);
  }
  // Sends the bytes and returns what came back within the settle time.
  Bytes transact(const Bytes& bytes, sim::Nanos settle = 30 * kMilli) {
    terminal().clearReceived();
    terminal().type(std::string(bytes.begin(), bytes.end()));
    board->runUntil([&] { return !terminal().typing(); }, 10 * kSecond);
    board->runFor(settle);
    Bytes got;
    for (const auto& r : terminal().received()) got.push_back(r.byte);
    return got;
  }
  bool lit(const char* pin) {
    const sim::PinId id = sim::PinId::parse(pin);
    return !board->port(id.port).level(id.pin);
  }
};

// A board whose firmware has handed the chip to its bootloader, and a
// programmer at 57600 Bd 8E1 that has synchronised with it.
class BootloaderTest : public BootloaderBoardTest {
 protected:
  void SetUp() override {
    BootloaderBoardTest::SetUp();
    enterBootloader();
    built = Bytes(board->flash().builtImage());
    ASSERT_FALSE(built.empty()) << "no chip image built";
  }
  bool flashHoldsBuilt() const { return board->flash().holdsBuiltImage(); }
  Bytes flashBytes(uint32_t address, size_t n) const {
    const auto& c = board->flash().contents();
    return Bytes(c.begin() + (address - sim::FlashMemory::kBase), c.begin() + (address - sim::FlashMemory::kBase) + n);
  }
  Bytes built;
};

TEST_F(BootloaderTest, SynchronisesOnlyOnACleanSyncByte) {
  // Bytes before the 0x7F measure a wrong rate and get no answer.
  EXPECT_EQ(transact({0x00, 0xF0, 0x55}), Bytes{});
  EXPECT_EQ(transact({0x7F}), Bytes{kAck});
  EXPECT_EQ(transact(Cmd(0x01)), (Bytes{kAck, 0x31, 0x00, 0x00, kAck}));
  const Bytes get = transact(Cmd(0x00));
  EXPECT_EQ(get, (Bytes{kAck, 11, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, kAck}));
  // A second 0x7F is the first byte of a command, and its pair is refused.
  EXPECT_EQ(transact({0x7F, 0x7F}), Bytes{kNack});
}

TEST_F(BootloaderTest, AProgrammerWithoutParityIsRefused) {
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  // 8N1 frames on an 8E1 receiver: the stop bit lands where the parity bit
  // belongs, so a byte with an even number of ones (Get, 0x00) reads as a
  // parity error; the NACK comes back readable (0x1F has odd parity).
  terminal().setFormat(sim::SerialFormat::of(57600, 8, sim::SerialParity::None, 1));
  EXPECT_EQ(transact(Cmd(0x00)), Bytes{kNack});
  terminal().setFormat(sim::SerialFormat::of(57600, 8, sim::SerialParity::Even, 1));
  EXPECT_EQ(transact(Cmd(0x02)), (Bytes{kAck, 0x01, 0x04, 0x40, kAck}));
}

TEST_F(BootloaderTest, BadCommandsAreRefusedAndChangeNothing) {
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  const uint32_t end = sim::FlashMemory::kBase + sim::FlashMemory::kSize;
  const Bytes fill(32, 0x00);
  struct Case {
    const char* what;
    Bytes send;
    Bytes reply;
  };
  const Case cases[] = {
      {"no complement", {0x11, 0x11}, {kNack}},
      {"Erase, not offered", Cmd(0x43), {kNack}},
      {"Get Checksum, not offered", Cmd(0xA1), {kNack}},
      {"read, bad address checksum", Cmd(0x11) + Bytes{0x08, 0, 0, 0, 0x00}, {kAck, kNack}},
      {"read past the flash", Cmd(0x11) + Address(end), {kAck, kNack}},
      {"read across the end", Cmd(0x11) + Address(end - 128) + Bytes{0xFF, 0x00}, {kAck, kAck, kNack}},
      {"read, bad length complement",
       Cmd(0x11) + Address(sim::FlashMemory::kBase) + Bytes{0x0F, 0x0F},
       {kAck, kAck, kNack}},
      {"read of SRAM (not served)", Cmd(0x11) + Address(0x20000000u), {kAck, kNack}},
      {"write past the flash", Cmd(0x31) + Address(end), {kAck, kNack}},
      {"write across the end", Cmd(0x31) + Address(end - 16) + Block(fill), {kAck, kAck, kNack}},
      {"write, unaligned", Cmd(0x31) + Address(0x0800A002u), {kAck, kNack}},
      {"write, bad data checksum", Cmd(0x31) + Address(0x0800A000u) + Block(fill, false), {kAck, kAck, kNack}},
      {"write onto programmed flash",
       Cmd(0x31) + Address(sim::FlashMemory::kBase) + Block(Bytes(32, 0x5A)),
       {kAck, kAck, kNack}},
      {"go to SRAM (not served)", Cmd(0x21) + Address(0x20000000u), {kAck, kNack}},
      {"erase a page that does not exist",
       Cmd(0x44) + ErasePages({3, static_cast<uint16_t>(sim::FlashMemory::kPageCount)}),
       {kAck, kNack}},
      {"erase, bad checksum", Cmd(0x44) + ErasePages({0, 1}, false), {kAck, kNack}},
      {"erase, reserved code", Cmd(0x44) + Bytes{0xFF, 0xF0, 0x0F}, {kAck, kNack}},
      {"erase bank 2 (none)", Cmd(0x44) + Bytes{0xFF, 0xFD, 0x02}, {kAck, kNack}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transact(c.send), c.reply) << c.what;
    EXPECT_TRUE(flashHoldsBuilt()) << c.what;
    EXPECT_EQ(flashBytes(0x0800A000u, 32), Bytes(32, 0xFF)) << c.what;
  }
  // Still in step: a good command afterwards is served.
  EXPECT_EQ(transact(Cmd(0x02)), (Bytes{kAck, 0x01, 0x04, 0x40, kAck}));
  EXPECT_TRUE(storetest::Violations(*board).empty());
}

TEST_F(BootloaderTest, WritesReadsAndErasesWholeBlocks) {
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  Bytes data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  EXPECT_EQ(transact(Cmd(0x31) + Address(0x0800A000u) + Block(data)), (Bytes{kAck, kAck, kAck}));
  EXPECT_EQ(flashBytes(0x0800A000u, 256), data);
  const Bytes read = transact(Cmd(0x11) + Address(0x0800A000u) + Bytes{0xFF, 0x00}, 100 * kMilli);
  ASSERT_EQ(read.size(), 259u);
  EXPECT_EQ(Bytes(read.begin() + 3, read.end()), data);
  // Programmed half-words take no second write, not even with the same value.
  EXPECT_EQ(transact(Cmd(0x31) + Address(0x0800A000u) + Block(data)), (Bytes{kAck, kAck, kNack}));
  EXPECT_EQ(transact(Cmd(0x44) + ErasePages({PageOf(0x0800A000u)}), 100 * kMilli), (Bytes{kAck, kAck}));
  EXPECT_EQ(flashBytes(0x0800A000u, 256), Bytes(256, 0xFF));
  EXPECT_TRUE(flashHoldsBuilt());
}

TEST_F(BootloaderTest, AProgrammerThatStopsMidBlockLeavesWholeBlocks) {
  // What a state file would be given: the whole contents after each change.
  std::vector<Bytes> told;
  board->flash().onContentsChanged = [&told](const sim::FlashMemory::Image& c) {
    told.emplace_back(c.begin(), c.end());
  };

  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  const Bytes first(256, 0x11);
  ASSERT_EQ(transact(Cmd(0x31) + Address(0x0800A000u) + Block(first)), (Bytes{kAck, kAck, kAck}));
  // The next block stops after 100 of its 256 bytes; the programmer is gone.
  Bytes partial = Cmd(0x31) + Address(0x0800A100u) + Block(Bytes(256, 0x22));
  partial.resize(2 + 5 + 1 + 100);
  EXPECT_EQ(transact(partial, 40 * kSecond), (Bytes{kAck, kAck}));
  EXPECT_EQ(board->restartCount(), 0) << "the bootloader keeps a running watchdog refreshed";
  EXPECT_EQ(flashBytes(0x0800A000u, 256), first);
  EXPECT_EQ(flashBytes(0x0800A100u, 256), Bytes(256, 0xFF));
  ASSERT_EQ(told.size(), 1u) << "one change: the whole first block";
  EXPECT_EQ(told.back(), Bytes(board->flash().contents().begin(), board->flash().contents().end()));
  board->flash().onContentsChanged = nullptr;

  // The flash still holds the firmware: a power cycle brings it back.
  terminal().setFormat(sim::SerialTerminal::lineFormat());
  terminal().clearReceived();
  board->powerCycle();
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout));
  EXPECT_EQ(terminal().lines()[0].text, "SwVer KV8462 V1.27");
}

TEST_F(BootloaderTest, RandomBytesChangeNothing) {
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  std::mt19937 rng(10);
  Bytes noise(3000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  (void)transact(noise, 200 * kMilli);
  EXPECT_TRUE(flashHoldsBuilt());
  EXPECT_EQ(flashBytes(sim::FlashMemory::kBase + static_cast<uint32_t>(built.size()) + 16, 64), Bytes(64, 0xFF));
  EXPECT_EQ(board->restartCount(), 0);
  EXPECT_TRUE(board->chip().inBootloader());
}

TEST_F(BootloaderTest, ProtectionRefusesAndUnprotectionErases) {
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  // Write protection of the 4 KB group holding 0x0800A000; the chip resets to take it.
  EXPECT_EQ(transact(Cmd(0x63) + Block({10})), (Bytes{kAck, kAck}));
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, kSecond));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::Software);
  awaitFirmware();
  enterBootloader();
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  EXPECT_EQ(transact(Cmd(0x31) + Address(0x0800A000u) + Block(Bytes(16, 0x33))), (Bytes{kAck, kAck, kNack}));
  EXPECT_EQ(transact(Cmd(0x44) + ErasePages({PageOf(0x0800A000u)})), (Bytes{kAck, kNack}));
  EXPECT_EQ(transact(Cmd(0x44) + Bytes{0xFF, 0xFF, 0x00}), (Bytes{kAck, kNack})) << "no mass erase while protected";
  EXPECT_EQ(transact(Cmd(0x73)), (Bytes{kAck, kAck}));
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 2; }, kSecond));
  EXPECT_EQ(board->flash().writeProtection(), 0xFFFFu);

  // Readout protection: reads, writes and Go refused, the flash kept.
  awaitFirmware();
  enterBootloader();
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  EXPECT_EQ(transact(Cmd(0x82)), (Bytes{kAck, kAck}));
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 3; }, kSecond));
  awaitFirmware();  // a protected chip still runs its firmware
  enterBootloader();
  ASSERT_EQ(transact({0x7F}), Bytes{kAck});
  EXPECT_EQ(transact(Cmd(0x11)), Bytes{kNack});
  EXPECT_EQ(transact(Cmd(0x31)), Bytes{kNack});
  EXPECT_EQ(transact(Cmd(0x21)), Bytes{kNack});
  EXPECT_EQ(transact(Cmd(0x44)), Bytes{kNack});
  EXPECT_EQ(transact(Cmd(0x02)), (Bytes{kAck, 0x01, 0x04, 0x40, kAck}));
  EXPECT_TRUE(flashHoldsBuilt());
  // Leaving it erases everything: nothing left that the core could run.
  EXPECT_EQ(transact(Cmd(0x92), 100 * kMilli), (Bytes{kAck, kAck}));
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 4; }, kSecond));
  EXPECT_TRUE(board->flash().blank());
  EXPECT_FALSE(board->flash().readoutProtected());
  runSeconds(2);
  EXPECT_EQ(InitAllPrevDone, 0u) << "no firmware starts from an erased flash";
  EXPECT_EQ(board->chip().port('A').moder() & (0xFu << 18), 0u) << "nobody set up the serial port";
}

// BOOT0 sampled at a reset: high starts the bootloader from system memory
// with no firmware run before it (its interrupt handlers never set up, so
// the bootloader must take no interrupt through them), low the firmware.
TEST_F(BootloaderTest, Boot0HighStartsTheBootloaderAtAResetAndLowTheFirmware) {
  board->setBoot0(true);
  board->powerCycle();
  ASSERT_TRUE(board->runUntil([&] { return board->chip().inBootloader(); }, 2 * kSecond));
  runMs(5);
  EXPECT_EQ(transact({0x7F}), Bytes{kAck});
  EXPECT_EQ(transact(Cmd(0x02)), (Bytes{kAck, 0x01, 0x04, 0x40, kAck}));  // Get ID: 0x440
  runMs(3000);  // the bootloader's SysTick and watchdog go on; it stays
  EXPECT_TRUE(board->chip().inBootloader());
  EXPECT_EQ(transact(Cmd(0x01)), (Bytes{kAck, 0x31, 0x00, 0x00, kAck}));

  board->setBoot0(false);
  board->powerCycle();
  awaitFirmware();
  EXPECT_FALSE(board->chip().inBootloader());
}

// The bootloader leaves every LED pin an input: no current flows through the
// diodes from the supply, so the LEDs are dark and the RGB LED off, whatever
// the firmware showed at the jump.
TEST_F(BootloaderBoardTest, TheLedsAreDarkInTheBootloader) {
  ASSERT_TRUE(
      board->runUntil([&] { return lit("PB9") && lit("PC9") && board->rgbLed().settledColor() != 0; }, 5 * kSecond));
  enterBootloader();
  runMs(20);
  EXPECT_FALSE(lit("PB9")) << "LD14";
  EXPECT_FALSE(lit("PC9")) << "LD13";
  EXPECT_EQ(board->rgbLed().color(), 0u);
  EXPECT_EQ(board->rgbLed().settledColor(), 0u);
}
