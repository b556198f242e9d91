// Polled master transfers of our HAL through the I2C register model, towards
// a register-file device on the sensor bus (I2C2).
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "bus/i2c_target.h"
#include "core/main_wdg.h"
#include "hostif/I2C.h"
#include "mcu/chip.h"
#include "mcu/core_peripherals.h"
#include "mcu/i2c.h"
#include "monitoring/SensorBus.h"

// An interrupt the firmware does not use (TIM3), standing in for any
// interrupt that holds the main loop's polling off for a while: it takes
// 40 us (four bit times of the bus) and lowers its line.
constexpr int kHoldingIrq = 16;
extern "C" void TIM3_IRQHandler(void) {
  BusyWaitCycles(48u * 40u);
  sim::Chip::active()->core().setIrqLine(kHoldingIrq, false);
}

namespace {

// A device with 256 byte registers and an auto-incrementing pointer.
class RegisterFile : public sim::I2cTarget {
 public:
  bool onAddress(bool read, bool /*repeatedStart*/) override {
    ++starts;
    first_ = !read;
    return true;
  }
  bool onWrite(uint8_t byte) override {
    if (onWritten) onWritten();
    if (nackAfter >= 0 && written++ >= nackAfter) return false;
    if (first_) {
      pointer = byte;
      first_ = false;
    } else {
      regs[pointer++] = byte;
    }
    return true;
  }
  uint8_t onRead() override { return regs[pointer++]; }
  void onStop() override { ++stops; }

  uint8_t regs[256] = {};
  uint8_t pointer = 0;
  int starts = 0, stops = 0;
  int nackAfter = -1, written = 0;
  std::function<void()> onWritten;  // at the end of each byte written to it

 private:
  bool first_ = false;
};

class MasterTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board->chip().i2c2().bus().attach(0x90, device);
    ASSERT_TRUE(boardtest::WaitUntilStarted(*board));
  }
  RegisterFile device;
};

}  // namespace

TEST_F(MasterTest, MemWriteThenMemReadWithRepeatedStart) {
  HAL_StatusTypeDef w = HAL_ERROR, r = HAL_ERROR;
  uint8_t out[3] = {0x11, 0x22, 0x33}, in[3] = {};
  sim::Nanos took = 0;
  board->callOnChip([&] {
    w = HAL_I2C_Mem_Write(&hi2c_Bus_B, 0x90, 0x10, I2C_MEMADD_SIZE_8BIT, out, 3, 100);
    const sim::Nanos t0 = board->now();
    r = HAL_I2C_Mem_Read(&hi2c_Bus_B, 0x90, 0x10, I2C_MEMADD_SIZE_8BIT, in, 3, 100);
    took = board->now() - t0;
  });
  EXPECT_EQ(w, HAL_OK);
  EXPECT_EQ(r, HAL_OK);
  EXPECT_EQ(device.regs[0x10], 0x11);
  EXPECT_EQ(device.regs[0x12], 0x33);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_EQ(device.starts, 3);  // write; address then repeated START for the read
  EXPECT_EQ(device.stops, 2);
  // 0x20303E5D from the 48 MHz clock: about 100 kHz; six bytes of nine bits.
  const sim::Nanos bit = board->chip().i2c2().masterBitTime();
  EXPECT_GT(bit, 9500u);
  EXPECT_LT(bit, 10500u);
  EXPECT_GT(took, 6 * 9 * bit);
  EXPECT_LT(took, 6 * 9 * bit + 100 * sim::kMicro);
}

TEST_F(MasterTest, LongTransmitGoesOutInReloadChunks) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  HAL_StatusTypeDef s = HAL_ERROR;
  board->callOnChip([&] { s = HAL_I2C_Master_Transmit(&hi2c_Bus_B, 0x90, data.data(), 300, 1000); });
  ASSERT_EQ(s, HAL_OK);
  // The first byte is the pointer; the other 299 land behind it, wrapping at 256.
  uint8_t expected[256] = {};
  for (size_t i = 1; i < data.size(); ++i) expected[static_cast<uint8_t>(data[0] + i - 1)] = data[i];
  EXPECT_EQ(std::vector<uint8_t>(device.regs, device.regs + 256), std::vector<uint8_t>(expected, expected + 256));
  EXPECT_EQ(device.stops, 1);
}

TEST_F(MasterTest, FailuresAreReportedAndTheBusStaysUsable) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint16_t address;
    uint32_t error;
  };
  const Case cases[] = {
      {"absent device", [] {}, 0x92, HAL_I2C_ERROR_AF},
      {"data byte refused", [this] { device.nackAfter = 1; }, 0x90, HAL_I2C_ERROR_AF},
      {"bus error", [this] { board->chip().i2c2().injectFault(sim::I2cFault::BusError); }, 0x90, HAL_I2C_ERROR_BERR},
  };
  for (const auto& c : cases) {
    device.nackAfter = -1;
    device.written = 0;
    uint8_t buf[2] = {1, 2};
    HAL_StatusTypeDef s = HAL_OK;
    uint32_t error = 0;
    board->callOnChip([&] {
      // The fault comes in while the transfer runs.
      if (c.error == HAL_I2C_ERROR_BERR) {
        board->scheduler().after(150 * sim::kMicro, [&] { c.arrange(); });
      } else {
        c.arrange();
      }
      s = HAL_I2C_Mem_Write(&hi2c_Bus_B, c.address, 0x20, I2C_MEMADD_SIZE_8BIT, buf, 2, 100);
      error = hi2c_Bus_B.ErrorCode;
    });
    EXPECT_EQ(s, HAL_ERROR) << c.what;
    EXPECT_NE(error & c.error, 0u) << c.what;
    EXPECT_EQ(hi2c_Bus_B.State, HAL_I2C_STATE_READY) << c.what;
    device.nackAfter = -1;
    uint8_t again[1] = {0x5C};
    board->callOnChip([&] { s = HAL_I2C_Mem_Write(&hi2c_Bus_B, 0x90, 0x30, I2C_MEMADD_SIZE_8BIT, again, 1, 100); });
    EXPECT_EQ(s, HAL_OK) << c.what;
    EXPECT_EQ(device.regs[0x30], 0x5C) << c.what;
    device.regs[0x30] = 0;
  }
}

// The last byte of a write refused while an interrupt holds the poll off
// until the STOP that follows: the poll sees NACKF and STOPF together. The
// write has failed, and no flag is left for the next transfer (NACKF on this
// chip stays set until NACKCF or PE=0, so a NACKF left standing would send
// the next transfer into the NACK path, where it waits out its time-out for
// a STOP that never comes).
TEST_F(MasterTest, RefusedLastByteSeenWithItsStopFailsAndLeavesNoFlagBehind) {
  device.nackAfter = 1;  // the register address is taken, the data byte refused
  const sim::Nanos bit = board->chip().i2c2().masterBitTime();
  device.onWritten = [this, bit] {
    // The register address is in; the interrupt comes 2 us before the
    // refusal at the end of the data byte's nine bits.
    if (device.written == 0) {
      board->scheduler().after(9 * bit - 2 * sim::kMicro,
                               [this] { board->chip().core().setIrqLine(kHoldingIrq, true); });
    }
  };
  uint8_t data[1] = {0x77};
  HAL_StatusTypeDef s = HAL_OK;
  uint32_t error = 0, isrAfter = 0;
  board->callOnChip([&] {
    HAL_NVIC_EnableIRQ(static_cast<IRQn_Type>(kHoldingIrq));
    s = HAL_I2C_Mem_Write(&hi2c_Bus_B, 0x90, 0x40, I2C_MEMADD_SIZE_8BIT, data, 1, 100);
    error = hi2c_Bus_B.ErrorCode;
    isrAfter = I2C2->ISR;
  });
  EXPECT_EQ(s, HAL_ERROR);
  EXPECT_NE(error & HAL_I2C_ERROR_AF, 0u);
  EXPECT_EQ(isrAfter & (I2C_ISR_NACKF | I2C_ISR_STOPF), 0u);
  EXPECT_EQ(device.regs[0x40], 0u);

  device.nackAfter = -1;
  device.onWritten = nullptr;
  uint8_t again[1] = {0x5C};
  sim::Nanos took = 0;
  board->callOnChip([&] {
    const sim::Nanos t0 = board->now();
    s = HAL_I2C_Mem_Write(&hi2c_Bus_B, 0x90, 0x41, I2C_MEMADD_SIZE_8BIT, again, 1, 100);
    took = board->now() - t0;
  });
  EXPECT_EQ(s, HAL_OK);
  EXPECT_EQ(device.regs[0x41], 0x5C);
  EXPECT_LT(took, sim::kMilli) << "three bytes on the bus, no time-out";
}
