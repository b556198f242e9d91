// Board scenarios of the host register window, driven through the host
// processor on I2C1 as the host's own software would drive it.
#include <gtest/gtest.h>

#include <cerrno>

#include "board_fixture.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/host_processor.h"
#include "hostif/I2C.h"
#include "mcu/i2c.h"
#include "register_window.h"
#include "supervision/KernelWatchdog.h"
#include "supervision/Trigger.h"

// The register window on its own: the main loop's trigger processing stands
// aside, so every raised bit stays for the test to see.
void HandleTrigger(void) {}

using sim::HostProcessor;
using sim::kMilli;

namespace {

// Bit-by-bit CRC-32/MPEG-2, independent of the firmware's table method.
uint32_t ReferenceCrc32Mpeg2(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= uint32_t(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

class WindowTest : public HostWindowTest {
 protected:
  RegisterWindowClient& w() { return window(); }
  sim::I2c& i2c1() { return board->chip().i2c1(); }
};

}  // namespace

TEST_F(WindowTest, IdentificationBlockAndItsCrcReadOverTheBus) {
  const auto block = w().read(0, 27);
  ASSERT_EQ(block.size(), 27u);
  const std::vector<uint8_t> expected = DocumentedIdBlock();
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 23), expected);
  EXPECT_EQ(BigEndian32(block, 23), ReferenceCrc32Mpeg2(expected));
  // The rest of the read-only area is blank.
  const auto rest = w().read(27, 101);
  EXPECT_EQ(rest, std::vector<uint8_t>(101, 0));
}

TEST_F(WindowTest, WriteAt255StoresThereAndDropsTheWrappedByteAtZero) {
  w().write(255, {0xA1, 0xB2});
  EXPECT_EQ(I2C_Slave_EEPromData.Offset, 1);
  EXPECT_EQ(w().readByte(255), 0xA1);
  EXPECT_EQ(w().readByte(0), 22);  // read-only, unchanged
  // A read across the end wraps the same way.
  EXPECT_EQ(w().read(254, 4), (std::vector<uint8_t>{0x00, 0xA1, 22, 0x30}));
}

TEST_F(WindowTest, ReadOnlyBytesAreAcknowledgedAndTheOffsetStillAdvances) {
  w().write(125, {1, 2, 3, 4, 5});  // 125-127 dropped, 128 and 129 stored
  EXPECT_EQ(w().read(125, 5), (std::vector<uint8_t>{0, 0, 0, 4, 5}));
}

TEST_F(WindowTest, AReadWithoutOffsetContinuesWhereTheEngineStandsOneByteAhead) {
  w().write(136, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  // Offset alone sets the read position.
  ASSERT_TRUE(w().host().write(kWindowAddress7, {136}).ok());
  auto r = w().host().read(kWindowAddress7, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0x11, 0x22}));
  // 138 was fetched ahead and discarded at the STOP.
  EXPECT_EQ(I2C_Slave_EEPromData.Offset, 139);
  r = w().host().read(kWindowAddress7, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0x44}));
}

TEST_F(WindowTest, ARepeatedStartAfterAReadSendsNoLeftOverByte) {
  w().write(136, {0x11, 0x22, 0x33});
  HostProcessor::Message read2;
  read2.address7 = kWindowAddress7;
  read2.read = true;
  read2.length = 2;
  HostProcessor::Message setOffset;
  setOffset.address7 = kWindowAddress7;
  setOffset.data = {0};
  ASSERT_TRUE(w().host().write(kWindowAddress7, {136}).ok());
  const auto r = w().host().transfer({read2, setOffset, read2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0x11, 0x22, 22, 0x30}));
}

// ------------------------------------------------------------------ access classes

struct AccessCase {
  uint8_t offset;
  bool unlocked;
  bool stored;
  uint8_t trigger;
};

class AccessClassTest : public WindowTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessClassTest, HostWriteIsStoredAndRaisesItsTriggerByAccessClass) {
  const AccessCase c = GetParam();
  if (c.unlocked) {
    w().unlock();
    ASSERT_EQ(SecurityWriteEnable, 1);
  }
  const uint8_t before = w().readByte(c.offset);
  EETriggerData = 0;
  w().write(c.offset, {0x5A});
  EXPECT_EQ(EETriggerData, c.trigger);
  EXPECT_EQ(w().readByte(c.offset), c.stored ? 0x5A : before);
}

INSTANTIATE_TEST_SUITE_P(
    RegisterMap, AccessClassTest,
    ::testing::Values(AccessCase{5, false, false, 0}, AccessCase{5, true, false, 0}, AccessCase{128, false, true, 0},
                      AccessCase{129, false, true, TrigBootProgress}, AccessCase{130, false, false, 0},
                      AccessCase{130, true, true, TrigRebootRequest}, AccessCase{140, false, true, 0},
                      AccessCase{160, false, false, 0}, AccessCase{160, true, true, TrigKernelTimeOut},
                      AccessCase{176, false, true, 0}, AccessCase{176, true, true, TrigStoreReset},
                      AccessCase{177, false, true, 0}, AccessCase{177, true, true, TrigWatchdogControl},
                      AccessCase{178, false, true, 0}, AccessCase{178, true, true, TrigPowerCycle},
                      AccessCase{192, false, true, 0}, AccessCase{192, true, true, TrigServiceCommand}));

TEST_F(WindowTest, RepeatedWritesOfATriggerRegisterLeaveOneBitAndTheLatestValue) {
  w().write(129, {1, 0});
  w().write(129, {2});
  w().write(129, {3});
  EXPECT_EQ(EETriggerData, TrigBootProgress);
  EXPECT_EQ(w().readByte(129), 3);  // the latest value stands
}

// ------------------------------------------------------------------ write unlock

TEST_F(WindowTest, ReadingFourBytesFrom140IssuesAKeyUnseen) {
  EXPECT_EQ(SecureKeyForTimeOut, 0u);
  const auto seen = w().read(140, 4);
  EXPECT_EQ(seen, std::vector<uint8_t>(4, 0));
  EXPECT_NE(SecureKeyForTimeOut, 0u);
  EXPECT_GT(I2CSecureKeyTimer, 1990);
  EXPECT_EQ(I2C_Slave_EEPromData.Offset, 145);
  // The key sits in the window behind what the host saw.
  const uint32_t inWindow = (uint32_t(I2C_Slave_EEPromData.Data[144]) << 24) |
                            (uint32_t(I2C_Slave_EEPromData.Data[145]) << 16) |
                            (uint32_t(I2C_Slave_EEPromData.Data[146]) << 8) | I2C_Slave_EEPromData.Data[147];
  EXPECT_EQ(inWindow, SecureKeyForTimeOut);
  EXPECT_EQ(SecurityWriteEnable, 0);
}

TEST_F(WindowTest, OfTwoKeysRead10msApartOnlyTheSecondUnlocks) {
  const uint32_t first = w().readKey();
  runMs(10);
  const uint32_t second = w().readKey();
  EXPECT_NE(first, second);
  EXPECT_NE(first, 0u);
  w().answerKey(first);
  EXPECT_EQ(SecurityWriteEnable, 0);
  w().write(130, {0x42});
  EXPECT_EQ(w().readByte(130), 0);
  w().answerKey(second);
  EXPECT_EQ(SecurityWriteEnable, 1);
  w().write(130, {0x42});
  EXPECT_EQ(w().readByte(130), 0x42);
}

TEST_F(WindowTest, FourZeroBytesWithoutAKeyLeaveTheWindowLocked) {
  const uint8_t storedTimeOut = w().readByte(160);  // 120 from the formatted store
  w().answerKey(0);
  EXPECT_EQ(SecurityWriteEnable, 0);
  w().write(160, {30});
  EXPECT_EQ(w().readByte(160), storedTimeOut);
  EXPECT_EQ(EETriggerData & TrigKernelTimeOut, 0);
}

TEST_F(WindowTest, TheUnlockEnds2000msAfterTheKeyRead) {
  w().unlock();  // the key is fetched about 0.5 ms before the read ends
  ASSERT_EQ(SecurityWriteEnable, 1);
  runMs(1900);
  w().write(160, {0x33});
  EXPECT_EQ(w().readByte(160), 0x33);  // still open; the write did not extend the life
  runMs(120);
  EXPECT_EQ(SecurityWriteEnable, 0);
  EXPECT_EQ(SecureKeyForTimeOut, 0u);
  EXPECT_EQ(I2CSecureKeyTimer, kTimerStopped);
  w().write(160, {0x44});
  EXPECT_EQ(w().readByte(160), 0x33);
}

TEST_F(WindowTest, AReadOf251RestartsTheLifeOfTheUnlock) {
  w().unlock();
  runMs(1500);
  w().read(251, 5);
  runMs(1500);
  EXPECT_EQ(SecurityWriteEnable, 1);
  w().write(160, {0x21});
  EXPECT_EQ(w().readByte(160), 0x21);
  runMs(600);
  EXPECT_EQ(SecurityWriteEnable, 0);
}

TEST_F(WindowTest, AKeyReadWhileUnlockedKeepsTheUnlockWithTheNewKey) {
  const uint32_t first = w().unlock();
  runMs(5);
  const uint32_t second = w().readKey();
  EXPECT_NE(first, second);
  EXPECT_EQ(SecurityWriteEnable, 1);
  EXPECT_EQ(SecureKeyForTimeOut, second);
}

// ------------------------------------------------------------------ status registers

TEST_F(WindowTest, Offset251GivesTheModeAndTheStoppedCountdownAsFFFFFFFF) {
  // Mode 1 (armed) as the freshly formatted store holds it; no countdown yet.
  EXPECT_EQ(w().read(251, 5), (std::vector<uint8_t>{1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(WindowTest, Offset251GivesARunningCountdownBigEndian) {
  MainWatchDogActive = 3;
  MainWatchDogKernelTimer = 0x00012345;
  const auto r = w().read(251, 5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], 3);
  const uint32_t remaining = BigEndian32(r, 1);
  EXPECT_LE(remaining, 0x00012345u);
  EXPECT_GT(remaining, 0x00012345u - 10u);
}

TEST_F(WindowTest, ThePlannedRebootReasonIsCleared10sAfterItsLastWrite) {
  w().write(132, {0x24});
  runMs(9000);
  w().write(132, {0x25});
  runMs(9900);
  EXPECT_EQ(w().readByte(132), 0x25);
  runMs(200);
  EXPECT_EQ(w().readByte(132), 0);
  EXPECT_EQ(I2CPlanedRebootReasonTimer, kTimerStopped);
}

// ------------------------------------------------------------------ bus level

TEST_F(WindowTest, WhileI2c1IsMasterTheHostGetsNoAcknowledgeAtItsAddress) {
  board->callOnChip([] { ASSERT_EQ(I2CMasterSetup(&hi2c_Bus_D), HAL_OK); });
  EXPECT_EQ(w().host().write(kWindowAddress7, {140, 1}).status, -ENXIO);
  EXPECT_EQ(w().host().writeRead(kWindowAddress7, {0}, 1).status, -ENXIO);
  board->callOnChip([] { I2CSlaveSetup(&hi2c_Bus_D); });
  w().write(140, {7});
  EXPECT_EQ(w().readByte(140), 7);
}

TEST_F(WindowTest, OtherAddressesOnTheHostBusAreNotAcknowledged) {
  EXPECT_EQ(w().host().write(0x29, {0}).status, -ENXIO);
  EXPECT_EQ(w().host().read(0x50, 1).status, -ENXIO);
}

struct BusFaultCase {
  const char* name;
  sim::I2cFault fault;
  bool read;
  uint32_t recorded;
};

class BusFaultTest : public WindowTest, public ::testing::WithParamInterface<BusFaultCase> {};

TEST_P(BusFaultTest, AFaultMidTransactionFailsItAndTheNextCleanOneWorks) {
  const BusFaultCase c = GetParam();
  w().write(136, {1, 2, 3, 4});
  // Address byte, offset, and one data byte go through; then the fault.
  i2c1().injectFaultAfterBytes(c.fault, c.read ? 4 : 3);
  const auto failed =
      c.read ? w().host().writeRead(kWindowAddress7, {136}, 4) : w().host().write(kWindowAddress7, {136, 9, 9, 9, 9});
  if (c.read) {
    // A read is not acknowledged byte by byte by the slave: the host gets the
    // bytes up to the fault and then the idle bus level.
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed.data, (std::vector<uint8_t>{1, 0xFF, 0xFF, 0xFF}));
  } else {
    EXPECT_EQ(failed.status, -EIO);
  }
  EXPECT_NE(hi2c_Bus_D.ErrorCode & c.recorded, 0u);
  EXPECT_EQ(i2c1().isr() & (I2C_ISR_BERR | I2C_ISR_ARLO), 0u);  // served and cleared
  // Clean transactions afterwards start afresh with their offset byte.
  w().write(140, {0x77, 0x78});
  EXPECT_EQ(w().read(136, 6), (std::vector<uint8_t>{c.read ? uint8_t(1) : uint8_t(9), 2, 3, 4, 0x77, 0x78}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BusFaultTest,
    ::testing::Values(BusFaultCase{"BusErrorInWrite", sim::I2cFault::BusError, false, HAL_I2C_ERROR_BERR},
                      BusFaultCase{"BusErrorInRead", sim::I2cFault::BusError, true, HAL_I2C_ERROR_BERR},
                      BusFaultCase{"ArbitrationLossInRead", sim::I2cFault::ArbitrationLoss, true, HAL_I2C_ERROR_ARLO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, AStopInsideADataByteIsABusErrorAndLosesOnlyThatByte) {
  HostProcessor::Message m;
  m.address7 = kWindowAddress7;
  m.data = {140, 0x31, 0x32, 0x33};
  m.cutAtByte = 3;  // inside the byte for 142
  m.cutBits = 5;
  EXPECT_EQ(w().host().transfer({m}).status, -EIO);
  runMs(1);  // the host is done at once; the interrupt follows
  EXPECT_NE(hi2c_Bus_D.ErrorCode & HAL_I2C_ERROR_BERR, 0u);
  EXPECT_EQ(w().read(140, 3), (std::vector<uint8_t>{0x31, 0x32, 0x00}));
}

TEST_F(WindowTest, ASlaveThatHoldsTheClockTooLongTimesTheHostOut) {
  // The firmware's interrupt is kept from running: the address match is never
  // served and the clock stays low.
  board->callOnChip([] { HAL_NVIC_DisableIRQ(I2C1_IRQn); });
  const auto r = w().host().write(kWindowAddress7, {140, 1});
  EXPECT_EQ(r.status, -ETIMEDOUT);
  board->callOnChip([] { HAL_NVIC_EnableIRQ(I2C1_IRQn); });
  runMs(1);
  EXPECT_GE(i2c1().longestStretch(), HostProcessor::kStretchTimeout);
  // The held transaction ends once served; the next one goes through.
  w().write(140, {5});
  EXPECT_EQ(w().readByte(140), 5);
}

TEST_F(WindowTest, TheInterruptServesEachByteWithoutHoldingTheBus) {
  w().read(0, 64);
  w().write(136, std::vector<uint8_t>(20, 0xEE));
  // Clock held only for the interrupt's entry and a few register accesses.
  EXPECT_LT(i2c1().longestStretch(), 20 * sim::kMicro);
}
