// The SMBus transactions of tools/smbus on their own: the I2C messages each
// kind is made of, the packet error code appended and checked, and what
// comes back from a slave that answers wrongly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "smbus/smbus.h"

namespace {

using smbus::Kind;

uint8_t Crc(const std::vector<uint8_t>& bytes) { return smbus::Crc8(0, bytes.data(), bytes.size()); }

// PEC values worked out apart from this code, with a 256-entry CRC-8 table
// (polynomial 0x07, initial 0, no reflection, no final xor) in Python; the
// first is the catalogue check value of CRC-8/SMBUS.
TEST(SmbusPec, KnownValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t pec;
  } const cases[] = {
      {"\"123456789\"", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xF4},
      {"nothing", {}, 0x00},
      {"send byte 0x86 to 0x28", {0x50, 0x86}, 0x97},
      {"write byte 0x55 to 0x86 of 0x28", {0x50, 0x86, 0x55}, 0x40},
      {"write word 0x1234 to 0x86 of 0x28", {0x50, 0x86, 0x34, 0x12}, 0x59},
      {"write block 1 2 3 to 0x86 of 0x28", {0x50, 0x86, 3, 1, 2, 3}, 0x46},
      {"read byte 0x16 from 0x00 of 0x28", {0x50, 0x00, 0x51, 0x16}, 0x87},
      {"read word 0x164b from 0x01 of 0x28", {0x50, 0x01, 0x51, 0x4B, 0x16}, 0x0D},
      {"receive byte 0x16 from 0x28", {0x51, 0x16}, 0x7B},
      {"process call 0xbeef at 0x10 of 0x28, 0x0201 back", {0x50, 0x10, 0xEF, 0xBE, 0x51, 0x01, 0x02}, 0x0B},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc(c.bytes), c.pec) << c.what;
  // Continued over two pieces as over one.
  const uint8_t head[] = {'1', '2', '3', '4'}, tail[] = {'5', '6', '7', '8', '9'};
  EXPECT_EQ(smbus::Crc8(smbus::Crc8(0, head, 4), tail, 5), 0xF4);
}

// One message as expected: address, flags, bytes written or count to read.
struct Shape {
  uint16_t flags;
  std::vector<uint8_t> data;
  size_t length;
};

smbus::Transaction At28(Kind kind, bool read, uint8_t command, bool pec = false) {
  smbus::Transaction t;
  t.address = 0x28;
  t.kind = kind;
  t.read = read;
  t.command = command;
  t.pec = pec;
  return t;
}

smbus::Data Words(uint8_t byte, uint16_t word, std::vector<uint8_t> block) {
  smbus::Data d;
  d.byte = byte;
  d.word = word;
  d.block[0] = static_cast<uint8_t>(block.size());
  if (!block.empty()) std::memcpy(d.block + 1, block.data(), block.size());
  return d;
}

// The messages of every kind, with and without PEC, as the Linux I2C core
// makes them for an adapter with plain I2C transfers.
TEST(SmbusPec, EveryKindsMessages) {
  constexpr uint16_t R = smbus::kRead, C = smbus::kRead | smbus::kCountFirst;
  const smbus::Data in = Words(0x55, 0x1234, {1, 2, 3});
  struct Case {
    const char* what;
    smbus::Transaction t;
    std::vector<Shape> msgs;
  } const cases[] = {
      {"quick write", At28(Kind::Quick, false, 0), {{0, {}, 0}}},
      {"quick read", At28(Kind::Quick, true, 0), {{R, {}, 0}}},
      {"quick write, PEC asked", At28(Kind::Quick, false, 0, true), {{0, {}, 0}}},
      {"send byte", At28(Kind::Byte, false, 0x86), {{0, {0x86}, 0}}},
      {"send byte, PEC", At28(Kind::Byte, false, 0x86, true), {{0, {0x86, 0x97}, 0}}},
      {"receive byte", At28(Kind::Byte, true, 0), {{R, {}, 1}}},
      {"receive byte, PEC", At28(Kind::Byte, true, 0, true), {{R, {}, 2}}},
      {"write byte", At28(Kind::ByteData, false, 0x86), {{0, {0x86, 0x55}, 0}}},
      {"write byte, PEC", At28(Kind::ByteData, false, 0x86, true), {{0, {0x86, 0x55, 0x40}, 0}}},
      {"read byte", At28(Kind::ByteData, true, 0x00), {{0, {0x00}, 0}, {R, {}, 1}}},
      {"read byte, PEC", At28(Kind::ByteData, true, 0x00, true), {{0, {0x00}, 0}, {R, {}, 2}}},
      {"write word", At28(Kind::WordData, false, 0x86), {{0, {0x86, 0x34, 0x12}, 0}}},
      {"write word, PEC", At28(Kind::WordData, false, 0x86, true), {{0, {0x86, 0x34, 0x12, 0x59}, 0}}},
      {"read word", At28(Kind::WordData, true, 0x01), {{0, {0x01}, 0}, {R, {}, 2}}},
      {"read word, PEC", At28(Kind::WordData, true, 0x01, true), {{0, {0x01}, 0}, {R, {}, 3}}},
      {"process call", At28(Kind::ProcCall, false, 0x10), {{0, {0x10, 0x34, 0x12}, 0}, {R, {}, 2}}},
      {"write block", At28(Kind::BlockData, false, 0x86), {{0, {0x86, 3, 1, 2, 3}, 0}}},
      {"write block, PEC", At28(Kind::BlockData, false, 0x86, true), {{0, {0x86, 3, 1, 2, 3, 0x46}, 0}}},
      {"read block", At28(Kind::BlockData, true, 0x00), {{0, {0x00}, 0}, {C, {}, 1}}},
      {"block process call", At28(Kind::BlockProcCall, false, 0x86), {{0, {0x86, 3, 1, 2, 3}, 0}, {C, {}, 1}}},
      {"write I2C block", At28(Kind::I2cBlockData, false, 0x86), {{0, {0x86, 1, 2, 3}, 0}}},
      {"write I2C block, PEC asked", At28(Kind::I2cBlockData, false, 0x86, true), {{0, {0x86, 1, 2, 3}, 0}}},
      {"read I2C block of 3", At28(Kind::I2cBlockData, true, 0x00), {{0, {0x00}, 0}, {R, {}, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<smbus::Message> msgs;
    ASSERT_EQ(smbus::Compose(c.t, in, &msgs), 0) << c.what;
    ASSERT_EQ(msgs.size(), c.msgs.size()) << c.what;
    for (size_t k = 0; k < msgs.size(); ++k) {
      EXPECT_EQ(msgs[k].address, 0x28) << c.what;
      EXPECT_EQ(msgs[k].flags, c.msgs[k].flags) << c.what << " message " << k;
      EXPECT_EQ(msgs[k].data, c.msgs[k].data) << c.what << " message " << k;
      if (msgs[k].isRead() && !msgs[k].countFirst()) {
        EXPECT_EQ(msgs[k].length, c.msgs[k].length) << c.what;
      }
    }
  }
  // A ten-bit address marks every message.
  smbus::Transaction t = At28(Kind::WordData, true, 0x01);
  t.tenBit = true;
  std::vector<smbus::Message> msgs;
  ASSERT_EQ(smbus::Compose(t, in, &msgs), 0);
  for (const auto& m : msgs) EXPECT_NE(m.flags & smbus::kTenBit, 0);
}

// A slave that answers every read message with `reply` (for all of them, in
// message order) and records the messages it was sent.
struct FakeSlave {
  std::vector<uint8_t> reply;
  std::vector<smbus::Message> seen;
  int operator()(std::vector<smbus::Message>& msgs) {
    seen = msgs;
    return smbus::FillReads(reply, &msgs);
  }
};

int RunOn(FakeSlave& slave, const smbus::Transaction& t, smbus::Data* d) {
  return smbus::Run(t, d, [&slave](std::vector<smbus::Message>& msgs) { return slave(msgs); });
}

TEST(SmbusPec, ReadsCheckTheSlavesCode) {
  struct Case {
    const char* what;
    smbus::Transaction t;
    std::vector<uint8_t> reply;
    int status;
    uint16_t value;  // the byte or word read
  } const cases[] = {
      {"read byte, good PEC", At28(Kind::ByteData, true, 0x00, true), {0x16, 0x87}, 0, 0x16},
      {"read byte, PEC off by one bit", At28(Kind::ByteData, true, 0x00, true), {0x16, 0x86}, -EBADMSG, 0},
      {"read byte, data bit flipped", At28(Kind::ByteData, true, 0x00, true), {0x17, 0x87}, -EBADMSG, 0},
      {"read byte, no PEC asked", At28(Kind::ByteData, true, 0x00), {0x16}, 0, 0x16},
      {"read word, good PEC", At28(Kind::WordData, true, 0x01, true), {0x4B, 0x16, 0x0D}, 0, 0x164B},
      {"read word, PEC of another command", At28(Kind::WordData, true, 0x02, true), {0x4B, 0x16, 0x0D}, -EBADMSG, 0},
      {"receive byte, good PEC", At28(Kind::Byte, true, 0, true), {0x16, 0x7B}, 0, 0x16},
      {"receive byte, PEC 0 (a slave without PEC)", At28(Kind::Byte, true, 0, true), {0x16, 0x00}, -EBADMSG, 0},
      {"read word, reply a byte short", At28(Kind::WordData, true, 0x01), {0x4B}, -EIO, 0},
  };
  for (const Case& c : cases) {
    FakeSlave slave{c.reply, {}};
    smbus::Data d;
    EXPECT_EQ(RunOn(slave, c.t, &d), c.status) << c.what;
    if (c.status != 0) continue;
    EXPECT_EQ(c.t.kind == Kind::WordData ? d.word : d.byte, c.value) << c.what;
  }
  // The process call's PEC covers both messages.
  FakeSlave call{{0x01, 0x02, 0x0B}, {}};
  smbus::Data d = Words(0, 0xBEEF, {});
  ASSERT_EQ(RunOn(call, At28(Kind::ProcCall, false, 0x10, true), &d), 0);
  EXPECT_EQ(d.word, 0x0201);
}

TEST(SmbusPec, BlocksOutOfRangeAreRefused) {
  std::vector<smbus::Message> msgs;
  smbus::Data big;
  big.block[0] = 33;
  EXPECT_EQ(smbus::Compose(At28(Kind::BlockData, false, 0), big, &msgs), -EINVAL);
  EXPECT_EQ(smbus::Compose(At28(Kind::I2cBlockData, false, 0), big, &msgs), -EINVAL);
  EXPECT_EQ(smbus::Compose(At28(Kind::I2cBlockData, true, 0), big, &msgs), -EINVAL);
  EXPECT_EQ(smbus::Compose(At28(Kind::BlockProcCall, false, 0), big, &msgs), -EINVAL);
  // The slave's count is the first byte read: its PEC would come after a
  // length the adapter does not know beforehand.
  EXPECT_EQ(smbus::Compose(At28(Kind::BlockData, true, 0, true), smbus::Data{}, &msgs), -EOPNOTSUPP);

  // A block read gets the count and the bytes it counts.
  FakeSlave good{{3, 0xA, 0xB, 0xC}, {}};
  smbus::Data d;
  ASSERT_EQ(RunOn(good, At28(Kind::BlockData, true, 0), &d), 0);
  EXPECT_EQ(std::vector<uint8_t>(d.block, d.block + 4), (std::vector<uint8_t>{3, 0xA, 0xB, 0xC}));
  // A count over 32 from the slave: a protocol error, and the block is left alone.
  std::vector<uint8_t> tooLong(34, 0x77);
  tooLong[0] = 33;
  FakeSlave liar{tooLong, {}};
  smbus::Data kept = Words(0, 0, {9, 9});
  EXPECT_EQ(RunOn(liar, At28(Kind::BlockData, true, 0), &kept), -EPROTO);
  EXPECT_EQ(kept.block[1], 9);
  // A reply that stops inside the block it announced.
  FakeSlave cut{{5, 1, 2}, {}};
  EXPECT_EQ(RunOn(cut, At28(Kind::BlockData, true, 0), &d), -EIO);
  // No count byte at all: a reply shorter than asked, an I/O error as above.
  FakeSlave silent{{}, {}};
  EXPECT_EQ(RunOn(silent, At28(Kind::BlockData, true, 0), &d), -EIO);
  // A count of 0: no block the adapter would pass on, a protocol error.
  FakeSlave empty{{0}, {}};
  EXPECT_EQ(RunOn(empty, At28(Kind::BlockData, true, 0), &d), -EPROTO);
}

TEST(SmbusPec, AFailedTransferLeavesTheDataAlone) {
  smbus::Data d = Words(0x42, 0x4242, {});
  const int status =
      smbus::Run(At28(Kind::WordData, true, 0x01), &d, [](std::vector<smbus::Message>&) { return -ENXIO; });
  EXPECT_EQ(status, -ENXIO);
  EXPECT_EQ(d.word, 0x4242);
}

}  // namespace
