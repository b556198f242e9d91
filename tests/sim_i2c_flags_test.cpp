// The I2C model's status flags and its START against this chip's behaviour,
// on a bare chip: I2C1 as master towards a part on its bus, and the host
// processor as the other master of the same bus. Register accesses only.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "bus/i2c_target.h"
#include "devices/host_processor.h"
#include "mcu/chip.h"
#include "mcu/i2c.h"
#include "mcu/scheduler.h"

namespace {

constexpr uint32_t kRccApb1Enr = 0x4002101Cu, kI2c1Clock = 1u << 21;
constexpr uint32_t kI2c1 = 0x40005400u;
constexpr uint32_t kCr1 = kI2c1 + 0x00, kCr2 = kI2c1 + 0x04, kTimingr = kI2c1 + 0x10, kIsr = kI2c1 + 0x18,
                   kIcr = kI2c1 + 0x1C, kRxdr = kI2c1 + 0x24, kTxdr = kI2c1 + 0x28;
constexpr uint32_t kPe = 1u << 0;
constexpr uint32_t kTxis = 1u << 1, kRxne = 1u << 2, kNackf = 1u << 4, kStopf = 1u << 5, kBerr = 1u << 8,
                   kArlo = 1u << 9, kBusy = 1u << 15;
constexpr uint32_t kNackcf = 1u << 4, kStopcf = 1u << 5, kBerrcf = 1u << 8, kArlocf = 1u << 9;
constexpr uint32_t kRdWrn = 1u << 10, kStart = 1u << 13, kAutoend = 1u << 25;
// About 93 kHz from the 8 MHz kernel clock the chip starts on.
constexpr uint32_t kTiming = 0x00002727u;

// A part with 256 byte registers and an auto-incrementing pointer; it
// refuses the data byte number `refuseByte` (0 = the pointer) when set.
class Part : public sim::I2cTarget {
 public:
  bool onAddress(bool read, bool) override {
    addressedAt.push_back(clock());
    first_ = !read;
    written_ = 0;
    return true;
  }
  bool onWrite(uint8_t byte) override {
    if (refuseByte >= 0 && written_++ == refuseByte) return false;
    if (first_) {
      pointer = byte;
      first_ = false;
    } else {
      regs[pointer++] = byte;
    }
    return true;
  }
  uint8_t onRead() override { return regs[pointer++]; }
  void onStop() override {}

  uint8_t regs[256] = {};
  uint8_t pointer = 0;
  int refuseByte = -1;
  std::vector<sim::Nanos> addressedAt;
  std::function<sim::Nanos()> clock;

 private:
  bool first_ = false;
  int written_ = 0;
};

class I2cFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.watchEveryStep = false;
    chip.setFastForwardPolls(false);  // times to the read
    chip.busWrite(kRccApb1Enr, chip.busRead(kRccApb1Enr) | kI2c1Clock);
    chip.busWrite(kTimingr, kTiming);
    chip.busWrite(kCr1, kPe);
    rtc.clock = [this] { return chip.now(); };
    other.clock = rtc.clock;
    chip.i2c1().bus().attach(0x64, rtc);
    chip.i2c1().bus().attach(0xA0, other);
    for (int i = 0; i < 256; ++i) other.regs[i] = static_cast<uint8_t>(i ^ 0x5A);
  }
  void TearDown() override { EXPECT_TRUE(chip.violations().empty()) << chip.violations().front(); }
  uint32_t isr() { return chip.busRead(kIsr); }
  // Polls the status register until `cond` holds; false after `limit`.
  bool pollUntil(const std::function<bool()>& cond, sim::Nanos limit = 50 * sim::kMilli) {
    const sim::Nanos end = chip.now() + limit;
    while (!cond()) {
      if (chip.now() > end) return false;
      (void)isr();
    }
    return true;
  }
  void runFor(sim::Nanos d) {
    const sim::Nanos end = chip.now() + d;
    pollUntil([&] { return chip.now() >= end; }, d + sim::kMilli);
  }
  void pePulse() {
    chip.busWrite(kCr1, 0u);
    chip.busWrite(kCr1, kPe);
  }
  // The chip's master reads one byte from the clock's address (0x64).
  void startClockRead() { chip.busWrite(kCr2, 0x64u | kRdWrn | (1u << 16) | kAutoend | kStart); }

  sim::Scheduler sched;
  sim::Chip chip{sched};
  Part rtc, other;
  sim::HostProcessor host{sched, chip.i2c1()};
};

// This chip: "NACKF is set by hardware when a NACK is received after a byte
// transmission. It is cleared by software by setting the NACKCF bit, and by
// hardware when PE=0." A new START leaves it as it is.
TEST_F(I2cFlagsTest, NackfStaysUntilNackcfOrPeCleared) {
  rtc.refuseByte = 1;  // the last of two bytes
  chip.busWrite(kCr2, 0x64u | (2u << 16) | kAutoend | kStart);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kTxis) != 0u; }));
  chip.busWrite(kTxdr, 0x10);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kTxis) != 0u; }));
  chip.busWrite(kTxdr, 0x22);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kStopf) != 0u; }));
  EXPECT_NE(isr() & kNackf, 0u) << "the refused last byte";
  chip.busWrite(kIcr, kStopcf);  // only STOPF cleared

  // The next transfer's START and address leave the old NACKF standing.
  rtc.refuseByte = -1;
  chip.busWrite(kCr2, 0x64u | (1u << 16) | kAutoend | kStart);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kTxis) != 0u; }));
  EXPECT_NE(isr() & kNackf, 0u) << "not cleared by a START";
  chip.busWrite(kTxdr, 0x30);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kStopf) != 0u; }));
  EXPECT_NE(isr() & kNackf, 0u) << "nor by a transfer that went through";
  chip.busWrite(kIcr, kNackcf | kStopcf);
  EXPECT_EQ(isr() & (kNackf | kStopf), 0u) << "NACKCF clears it";

  // Refused again; this time PE=0 clears it.
  rtc.refuseByte = 0;
  chip.busWrite(kCr2, 0x64u | (1u << 16) | kAutoend | kStart);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kTxis) != 0u; }));
  chip.busWrite(kTxdr, 0x40);
  ASSERT_TRUE(pollUntil([&] { return (isr() & kStopf) != 0u; }));
  ASSERT_NE(isr() & kNackf, 0u);
  pePulse();
  EXPECT_EQ(isr() & (kNackf | kStopf), 0u) << "PE=0 puts the flags back to their reset value";
}

// This chip: "BUSY is set by hardware when a START condition is detected. It
// is cleared by hardware when a STOP condition is detected, or when PE=0."
// A transaction under way when PE is set again was not seen to begin.
TEST_F(I2cFlagsTest, BusyFollowsTheStartsAndStopsThePeripheralSawAndPeClearsIt) {
  bool done = false;
  sim::HostProcessor::Result result;
  const auto hostReads = [&](size_t n) {
    done = false;
    host.startTransfer({{0x50, false, {0x00}}, {0x50, true, {}, n}}, [&](const sim::HostProcessor::Result& r) {
      result = r;
      done = true;
    });
  };
  EXPECT_EQ(isr() & kBusy, 0u);
  hostReads(20);
  runFor(300 * sim::kMicro);
  EXPECT_NE(isr() & kBusy, 0u) << "the host's START was seen";
  ASSERT_TRUE(pollUntil([&] { return done; }));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(isr() & kBusy, 0u) << "and its STOP";

  hostReads(20);
  runFor(300 * sim::kMicro);
  ASSERT_NE(isr() & kBusy, 0u);
  pePulse();
  EXPECT_EQ(isr() & kBusy, 0u) << "PE=0 forgets the transaction on the bus";
  runFor(500 * sim::kMicro);
  EXPECT_EQ(isr() & kBusy, 0u) << "and enabled again it has not seen it begin";
  ASSERT_TRUE(pollUntil([&] { return done; }));
  EXPECT_TRUE(result.ok()) << "the host talked to another part all along";
  EXPECT_EQ(isr() & kBusy, 0u);
}

// This chip: "setting START generates a START condition once the bus is
// free; the START bit can be set even if the bus is BUSY." The bus is free
// as the peripheral sees it (BUSY). When it went out over a transaction of
// the other master that the peripheral had forgotten, the two collide: this
// chip sets ARLO on an arbitration loss and BERR on "a misplaced START or
// STOP condition detected whereas the peripheral is involved in the
// transfer", and the host's transaction is lost too.
TEST_F(I2cFlagsTest, AStartWaitsForTheStopItSawAndCollidesWithATransactionItForgot) {
  struct Case {
    const char* what;
    bool peCleared;        // PE toggled while the host's transfer runs
    bool atRepeatedStart;  // the chip's START just before the host's repeated START
    uint32_t chipFlag;     // 0: the chip's read goes through after the host's STOP
    int hostStatus;
  };
  const Case cases[] = {
      {"seen transaction", false, false, 0u, 0},
      {"forgotten, inside a byte", true, false, kArlo, -EAGAIN},
      {"forgotten, before a repeated START", true, true, kBerr, -EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rtc.addressedAt.clear();
    rtc.regs[0] = 0x42;
    rtc.pointer = 0;
    bool done = false;
    sim::HostProcessor::Result result;
    sim::Nanos hostEnd = 0;
    host.startTransfer({{0x50, false, {0x10}}, {0x50, true, {}, 20}}, [&](const sim::HostProcessor::Result& r) {
      result = r;
      hostEnd = chip.now();
      done = true;
    });
    if (c.atRepeatedStart) {
      // The host's offset byte is over (START, address, byte: 19 bit times
      // of 10 us); its repeated START follows 5 us later.
      runFor(5 * sim::kMicro + 187 * sim::kMicro);
    } else {
      runFor(400 * sim::kMicro);  // inside the read
    }
    if (c.peCleared) pePulse();
    startClockRead();
    ASSERT_TRUE(pollUntil([&] { return done && (isr() & (kStopf | kArlo | kBerr)) != 0u; }));
    EXPECT_EQ(result.status, c.hostStatus);
    if (c.chipFlag == 0u) {
      EXPECT_TRUE(result.ok());
      EXPECT_EQ(result.data.size(), 20u);
      EXPECT_EQ(result.data.at(0), other.regs[0x10]);
      ASSERT_TRUE(pollUntil([&] { return (isr() & kRxne) != 0u; }));
      EXPECT_EQ(chip.busRead(kRxdr), 0x42u);
      ASSERT_TRUE(pollUntil([&] { return (isr() & kStopf) != 0u; }));
      ASSERT_EQ(rtc.addressedAt.size(), 1u);
      EXPECT_GT(rtc.addressedAt[0], hostEnd) << "the START went out after the host's STOP";
    } else {
      runFor(500 * sim::kMicro);
      EXPECT_EQ(isr() & (kArlo | kBerr), c.chipFlag);
      EXPECT_EQ(isr() & kRxne, 0u);
      EXPECT_EQ(chip.busRead(kCr2) & kStart, 0u) << "START cleared";
      EXPECT_TRUE(rtc.addressedAt.empty()) << "the clock never saw its address";
    }
    chip.busWrite(kIcr, kStopcf | kArlocf | kBerrcf | kNackcf);
    pePulse();
    runFor(100 * sim::kMicro);
  }
}

}  // namespace
