// The one I2C target contract: a part written against I2cTarget answers the
// same on a bit-banged bus (through its pin interface) and on a bus of the
// chip's I2C peripheral; the bus refuses a second part on one address; and
// the board fixture's tear-down fails a scenario on any check failure it did
// not declare.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "board_fixture.h"
#include "bus/i2c_bus.h"
#include "devices/eeprom_24c02.h"
#include "hostif/I2C.h"
#include "mcu/i2c.h"
#include "monitoring/SensorBus.h"
#include "store/I2CBB.h"

namespace {

class Silent : public sim::I2cTarget {
 public:
  bool onAddress(bool, bool) override { return true; }
  bool onWrite(uint8_t) override { return true; }
  uint8_t onRead() override { return 0; }
  void onStop() override {}
};

TEST(I2cBusAddresses, MissingAddressHasNoTargetAndATakenOneIsRefused) {
  sim::I2cBus bus("test bus");
  Silent a, b;
  bus.attach(0x98, a);
  EXPECT_EQ(bus.targetFor(0x98), &a);
  EXPECT_EQ(bus.targetFor(0x99), &a) << "the read/write bit is not part of the address";
  EXPECT_EQ(bus.targetFor(0x9A), nullptr);
  EXPECT_THROW(bus.attach(0x98, b), std::logic_error);
  EXPECT_THROW(bus.attach(0x99, b), std::logic_error);
  bus.attach(0x9A, b);
  EXPECT_EQ(bus.targetFor(0x9A), &b);
}

TEST(TearDownCheck, UndeclaredViolationsAndMissingExpectedOnesAreReported) {
  struct Case {
    std::vector<std::string> seen, expected;
    size_t mismatches;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{"EEPROM 0xA0: addressed during its write cycle at 1.000 us"}, {}, 1},
      {{"EEPROM 0xA0: addressed during its write cycle at 1.000 us"}, {"write cycle"}, 0},
      {{}, {"write cycle"}, 1},
      {{"EEPROM 0xA0: addressed during its write cycle at 1.000 us", "I2C2: TIMINGR written while PE is set"},
       {"write cycle"},
       1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boardtest::ViolationMismatches(c.seen, c.expected).size(), c.mismatches)
        << (c.seen.empty() ? "" : c.seen[0]);
  }
}

// A second EEPROM, unchanged, on the sensor bus (I2C2), beside the board's
// own on bit-banged bus 1: both start from the same image and get the same
// page write, random read and write-cycle access, the one through the chip's
// I2C peripheral as master, the other through the firmware's bit-banged bus.
class EepromOnBothBusesTest : public StartedBoardTest {
 protected:
  void SetUp() override {
    StartedBoardTest::SetUp();
    if (HasFatalFailure()) return;
    runMs(100);
    second = std::make_unique<sim::Eeprom24c02>(board->scheduler());
    second->setContents(board->eeprom().contents());
    board->chip().i2c2().bus().attach(sim::Eeprom24c02::kAddress8, *second);
  }
  struct Acks {
    bool viaPeripheral, viaPins;  // every byte acknowledged
  };
  // Page write of `data` at `start` on both buses.
  Acks pageWriteBoth(uint8_t start, std::vector<uint8_t> data) {
    HAL_StatusTypeDef s = HAL_ERROR;
    uint8_t nack = 1;
    board->callOnChip([&] {
      s = HAL_I2C_Mem_Write(&hi2c_Bus_B, 0xA0, start, I2C_MEMADD_SIZE_8BIT, data.data(),
                            static_cast<uint16_t>(data.size()), 100);
      BeginBusSequence();
      StartI2C(kEepromBus);
      nack = SendI2CByte(kEepromBus, kEepromDevice);
      nack |= SendI2CByte(kEepromBus, start);
      for (uint8_t b : data) nack |= SendI2CByte(kEepromBus, b);
      StopI2C(kEepromBus);
      EndBusSequence();
    });
    return {s == HAL_OK, nack == 0};
  }
  // Random read of `length` bytes at `start` from each bus.
  void readBoth(uint8_t start, size_t length, std::vector<uint8_t>* viaPeripheral, std::vector<uint8_t>* viaPins,
                HAL_StatusTypeDef* status, uint8_t* nack) {
    viaPeripheral->assign(length, 0);
    viaPins->assign(length, 0);
    board->callOnChip([&] {
      *status = HAL_I2C_Mem_Read(&hi2c_Bus_B, 0xA0, start, I2C_MEMADD_SIZE_8BIT, viaPeripheral->data(),
                                 static_cast<uint16_t>(length), 100);
      *nack = ReadI2CEERange(kEepromBus, kEepromDevice, start, static_cast<uint16_t>(length), viaPins->data());
    });
  }
  void TearDown() override {
    StartedBoardTest::TearDown();  // the board goes first: the bus refers to the part
    second.reset();
  }
  std::unique_ptr<sim::Eeprom24c02> second;  // on I2C2
};

TEST_F(EepromOnBothBusesTest, PageWritesReadsAndTheWriteCycleAnswerAlike) {
  // A page write that runs past the end of its 8-byte page rolls over inside it.
  const Acks first = pageWriteBoth(0xE5, {0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_TRUE(first.viaPeripheral && first.viaPins);
  // Addressed again during the write cycle: no acknowledge on either bus.
  const Acks busy = pageWriteBoth(0xE0, {0x99});
  EXPECT_FALSE(busy.viaPeripheral);
  EXPECT_FALSE(busy.viaPins);
  expectViolation("addressed during its write cycle");
  runMs(10);
  EXPECT_EQ(second->contents(), board->eeprom().contents());
  EXPECT_EQ(second->byteAt(0xE5), 0x11);
  EXPECT_EQ(second->byteAt(0xE0), 0x44) << "rolled over to the start of the page";
  EXPECT_NE(second->byteAt(0xE0), 0x99) << "the refused write left nothing";

  std::vector<uint8_t> viaPeripheral, viaPins;
  HAL_StatusTypeDef status = HAL_ERROR;
  uint8_t nack = 1;
  readBoth(0xE0, 8, &viaPeripheral, &viaPins, &status, &nack);
  EXPECT_EQ(status, HAL_OK);
  EXPECT_EQ(nack, 0u);
  EXPECT_EQ(viaPeripheral, viaPins);
  EXPECT_EQ(viaPeripheral, (std::vector<uint8_t>{0x44, 0x55, board->eeprom().byteAt(0xE2), board->eeprom().byteAt(0xE3),
                                                 board->eeprom().byteAt(0xE4), 0x11, 0x22, 0x33}));
  // Sequential reads wrap from 255 to 0 on both.
  readBoth(0xFE, 4, &viaPeripheral, &viaPins, &status, &nack);
  EXPECT_EQ(viaPeripheral, viaPins);
  EXPECT_EQ(viaPeripheral[2], board->eeprom().byteAt(0x00));
}

}  // namespace
