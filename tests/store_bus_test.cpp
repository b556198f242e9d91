// The bit-banged buses at pin level: what each access operation puts on the
// wires, as decoded from the recorded SCL and SDA lines, against the devices.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "devices/eeprom_24c02.h"
#include "devices/hotswap_controller.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"
#include "store_scenario.h"

using storetest::BusText;
using storetest::DecodeBus;

namespace {

class BitBangBusTest : public StartedBoardTest {
 protected:
  void SetUp() override {
    StartedBoardTest::SetUp();
    if (HasFatalFailure()) return;
    runMs(100);
    for (const char* p : {"PC0", "PC1", "PC11", "PC12"}) board->recordPin(p);
    from = board->now();
  }
  // Bus traffic since `from` (or the last call), as text.
  std::string traffic(int bus) {
    const auto events = bus == 1 ? DecodeBus(board->pinHistory("PC0"), board->pinHistory("PC1"), from)
                                 : DecodeBus(board->pinHistory("PC11"), board->pinHistory("PC12"), from);
    from = board->now();
    return BusText(events);
  }
  sim::Nanos from = 0;
};

TEST_F(BitBangBusTest, EveryAccessToAnAbsentDeviceEndsAfterOneAddressByte) {
  board->eepromPins().setPresent(false);
  board->hotSwapPins().setPresent(false);
  uint8_t buf[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::function<uint8_t()> call;
    const char* wire;
  };
  uint16_t value = 0xBEEF;
  const Case cases[] = {
      {"WriteI2CEE", [] { return WriteI2CEE(1, 0xA0, 0x10, 2, 0x1234); }, "S A0- P"},
      {"ReadI2CEE", [&] { return ReadI2CEE(1, 0xA0, 0x10, 2, &value); }, "S A0- P"},
      {"WriteI2CEERange", [&] { return WriteI2CEERange(1, 0xA0, 0x10, 4, buf); }, "S A0- 10- 01- P"},
      {"ReadI2CEERange", [&] { return ReadI2CEERange(1, 0xA0, 0x10, 4, buf); }, "S A0- P"},
      {"WriteI2CEE bus 0", [] { return WriteI2CEE(0, 0x88, 0x20, 1, 0xDF); }, "S 88- P"},
      {"ReadI2CEE bus 0", [&] { return ReadI2CEE(0, 0x88, 0x1E, 1, &value); }, "S 88- P"},
  };
  for (const Case& c : cases) {
    uint8_t result = 0;
    value = 0xBEEF;
    board->callOnChip([&] { result = c.call(); });
    EXPECT_EQ(result, 1u) << c.what;
    const std::string wire = traffic(std::string(c.what).find("bus 0") != std::string::npos ? 0 : 1);
    EXPECT_EQ(wire, c.wire) << c.what;
    if (std::string(c.what) == "ReadI2CEE" || std::string(c.what) == "ReadI2CEE bus 0") {
      EXPECT_EQ(value, 0u) << c.what;
    }
  }
  EXPECT_EQ(buf[0], 1u) << "a failed range read leaves the buffer";
}

TEST_F(BitBangBusTest, SixteenBitValuesTravelHighByteFirst) {
  uint8_t r = 1;
  board->callOnChip([&] { r = WriteI2CEE(1, 0xA0, 0x06, 2, 0x1234); });
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(traffic(1), "S A0+ 06+ 12+ 34+ P");
  EXPECT_EQ(board->eeprom().byteAt(0x06), 0x12);
  EXPECT_EQ(board->eeprom().byteAt(0x07), 0x34);

  board->callOnChip([&] { r = WriteI2CEE(1, 0xA0, 0x08, 1, 0x1234); });
  EXPECT_EQ(traffic(1), "S A0+ 08+ 34+ P") << "any other length sends the low byte only";

  uint16_t value = 0;
  board->callOnChip([&] { r = ReadI2CEE(1, 0xA0, 0x06, 2, &value); });
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(traffic(1), "S A0+ 06+ S A1+ 12+ 34- P");
  board->callOnChip([&] { r = ReadI2CEE(1, 0xA0, 0x06, 1, &value); });
  EXPECT_EQ(value, 0x0012u);
  EXPECT_EQ(traffic(1), "S A0+ 06+ S A1+ 12- P");
  EXPECT_TRUE(storetest::Violations(*board).empty()) << storetest::Violations(*board).front();
}

TEST_F(BitBangBusTest, RangeWriteWrapsFromFFToZeroOneByteAtATime) {
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  uint8_t r = 1;
  board->callOnChip([&] { r = WriteI2CEERange(1, 0xA0, 0xFF, 3, data); });
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(traffic(1), "S A0+ FF+ 11+ P S A0+ 00+ 22+ P S A0+ 01+ 33+ P");
  EXPECT_EQ(board->eeprom().byteAt(0xFF), 0x11);
  EXPECT_EQ(board->eeprom().byteAt(0x00), 0x22);
  EXPECT_EQ(board->eeprom().byteAt(0x01), 0x33);
  EXPECT_TRUE(storetest::Violations(*board).empty()) << storetest::Violations(*board).front();
}

TEST_F(BitBangBusTest, FirstUnacknowledgedByteEndsARangeWrite) {
  const uint8_t before[4] = {board->eeprom().byteAt(0xE0), board->eeprom().byteAt(0xE1), board->eeprom().byteAt(0xE2),
                             board->eeprom().byteAt(0xE3)};
  // The second byte's transaction gets no acknowledge for its data byte.
  board->eepromPins().failAckAt(2, 1, 1);
  const uint8_t data[4] = {0x01, 0x02, 0x03, 0x04};
  uint8_t r = 0;
  board->callOnChip([&] { r = WriteI2CEERange(1, 0xA0, 0xE0, 4, data); });
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(traffic(1), "S A0+ E0+ 01+ P S A0+ E1+ 02- P") << "address, location and data all sent, then no more";
  EXPECT_EQ(board->eeprom().byteAt(0xE0), 0x01) << "the bytes before stay written";
  EXPECT_EQ(board->eeprom().byteAt(0xE1), before[1]);
  EXPECT_EQ(board->eeprom().byteAt(0xE2), before[2]);
  EXPECT_EQ(board->eeprom().byteAt(0xE3), before[3]);
}

TEST_F(BitBangBusTest, RangeReadAcknowledgesAllButTheLastByte) {
  uint8_t buf[4] = {};
  uint8_t r = 1;
  board->callOnChip([&] { r = ReadI2CEERange(1, 0xA0, 0x00, 4, buf); });
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(traffic(1), "S A0+ 00+ S A1+ 01+ 1B+ 01+ 78- P");
  EXPECT_EQ(buf[1], 27u);
  // The device's address counter goes on from there, wrapping at 255.
  uint8_t wrap[3] = {};
  board->callOnChip([&] { r = ReadI2CEERange(1, 0xA0, 0xFE, 3, wrap); });
  EXPECT_EQ(wrap[2], board->eeprom().byteAt(0x00));
  EXPECT_EQ(wrap[1], board->eeprom().byteAt(0xFF));
}

TEST_F(BitBangBusTest, UnacknowledgedAddressOrRegisterStopsAtOnce) {
  struct Case {
    int byte;
    const char* wire;
  };
  for (const Case& c : {Case{0, "S A0- P"}, Case{1, "S A0+ 04- P"}, Case{2, "S A0+ 04+ S A1- P"}}) {
    board->eepromPins().failAckAt(c.byte);
    uint16_t value = 0x5555;
    uint8_t r = 0;
    board->callOnChip([&] { r = ReadI2CEE(1, 0xA0, 0x04, 1, &value); });
    EXPECT_EQ(r, 1u) << "byte " << c.byte;
    EXPECT_EQ(value, 0u) << "byte " << c.byte;
    EXPECT_EQ(traffic(1), c.wire) << "byte " << c.byte;
  }
  // Register writes: the first missing acknowledge ends the sending.
  board->eepromPins().failAckAt(2);
  uint8_t r = 0;
  board->callOnChip([&] { r = WriteI2CEE(1, 0xA0, 0x20, 2, 0xABCD); });
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(traffic(1), "S A0+ 20+ AB- P");
}

TEST_F(BitBangBusTest, ClockStaysBetween50And100KHzAndNoDeviceObjects) {
  const uint8_t data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t buf[8] = {};
  uint16_t v = 0;
  board->callOnChip([&] {
    WriteI2CEERange(1, 0xA0, 0xD8, 8, data);
    ReadI2CEERange(1, 0xA0, 0xD8, 8, buf);
    ReadI2CEE(0, 0x88, 0x1E, 1, &v);
    WriteI2CEE(0, 0x88, 0x20, 1, 0xDF);
  });
  // The clock of each byte, from the recorded lines.
  for (const auto& line : {std::make_pair("PC0", "PC1"), std::make_pair("PC11", "PC12")}) {
    const auto events = DecodeBus(board->pinHistory(line.first), board->pinHistory(line.second), from);
    int bytes = 0;
    for (const auto& e : events) {
      if (e.kind != storetest::BusEvent::Byte) continue;
      ++bytes;
      EXPECT_GE(e.minPeriod, 10 * sim::kMicro) << line.first << ": faster than 100 kHz";
      EXPECT_LE(e.maxPeriod, 20 * sim::kMicro) << line.first << ": slower than 50 kHz";
    }
    EXPECT_GE(bytes, 4) << line.first;
  }
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(data, data + 8));
  EXPECT_EQ(board->hotSwap().reg(0x20), 0xDF);
  EXPECT_TRUE(storetest::Violations(*board).empty()) << storetest::Violations(*board).front();
}

}  // namespace

// The EEPROM is powered from the board: a power cut in the middle of one of
// its transactions (here the whole-store read at start, cut at points a
// fraction of a bit apart) ends the transaction for the part as well. The
// lines' release at the chip's reset is no STOP of the master's inside a
// byte, and the part answers the next start as usual.
TEST(BitBangBusPower, APowerCutInsideATransactionIsNoViolationOfThePart) {
  sim::Board board;
  board.eeprom().setContents(storetest::FormattedImage());
  ASSERT_TRUE(storetest::RunUntilStarted(board));
  for (int cut = 0; cut < 12; ++cut) {
    board.powerCycle();
    ASSERT_TRUE(board.runUntil([&] { return board.eepromPins().inTransaction(); }, sim::kSecond)) << cut;
    board.runFor(2 * sim::kMilli + cut * 7 * sim::kMicro);  // inside the read, at another point of a byte each time
    ASSERT_TRUE(board.eepromPins().inTransaction()) << cut;
    board.powerCycle();
    ASSERT_TRUE(storetest::RunUntilStarted(board)) << cut;
    EXPECT_TRUE(board.eepromPins().violations().empty())
        << "cut " << cut << ": " << board.eepromPins().violations().front();
    board.eepromPins().clearViolations();
  }
  EXPECT_EQ(board.eeprom().byteAt(EeKernelTimeOut), 120);
  const auto violations = storetest::Violations(board);
  EXPECT_TRUE(violations.empty()) << violations.front();
}
