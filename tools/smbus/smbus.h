// SMBus transactions made of plain I2C messages, the way the Linux I2C core
// emulates them on an adapter that only does I2C transfers, packet error
// code (PEC) included. Used by the i2c-dev preload library (tools/i2c_preload)
// and by board-sim's console i2c-tools (tools/i2c_tools); both then run the
// messages on their own transport.
//
// A transaction is made in three steps: Compose gives the messages, the
// caller runs them as one transfer (a repeated START between messages, one
// STOP at the end) and puts the bytes read into the read messages
// (FillReads does that from a reply that has them in message order), and
// Complete checks the PEC and takes the results out. Run does all three.
//
// With PEC, the code is appended to the last message when it is a write, or
// read as one more byte of the last message when it is a read; it covers
// every address byte (7-bit address and direction bit) and every data byte
// of the transaction. Quick commands and I2C block transfers carry none,
// and a block read, whose length the slave gives in its first byte, cannot
// have one on an adapter that only adds that count to the read (as this
// board's): -EOPNOTSUPP.
//
// Results are 0 or a negative errno, as the kernel gives them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace smbus {

constexpr size_t kBlockMax = 32;  // the longest SMBus block

// The flags of an I2C message, with Linux's values (struct i2c_msg).
constexpr uint16_t kRead = 0x0001;        // I2C_M_RD
constexpr uint16_t kTenBit = 0x0010;      // I2C_M_TEN
constexpr uint16_t kCountFirst = 0x0400;  // I2C_M_RECV_LEN: the first byte read counts the rest

struct Message {
  uint16_t address = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> data;  // a write's bytes; a read's bytes once it has run
  size_t length = 0;          // a read's byte count (count-first: ignored)
  bool isRead() const { return (flags & kRead) != 0; }
  bool countFirst() const { return (flags & kCountFirst) != 0; }
};

// The transaction kinds (Linux's I2C_SMBUS_QUICK ... I2C_SMBUS_I2C_BLOCK_DATA).
enum class Kind { Quick, Byte, ByteData, WordData, ProcCall, BlockData, BlockProcCall, I2cBlockData };

// What a transaction writes and reads (the fields of Linux's
// i2c_smbus_data): `block[0]` is a block's length, its bytes follow. An I2C
// block read reads `block[0]` bytes.
struct Data {
  uint8_t byte = 0;
  uint16_t word = 0;
  uint8_t block[kBlockMax + 2] = {};
};

struct Transaction {
  uint16_t address = 0;
  bool tenBit = false;
  bool pec = false;
  bool read = false;  // the direction (process calls both write and read)
  Kind kind = Kind::Quick;
  uint8_t command = 0;
};

// CRC-8 with polynomial x^8 + x^2 + x + 1, initial value 0, no reflection:
// SMBus' packet error code, continued from `crc` over `n` bytes.
uint8_t Crc8(uint8_t crc, const uint8_t* bytes, size_t n);
// The byte a message starts with on the bus: address and direction bit.
uint8_t AddressByte(const Message& m);

// The messages of the transaction, or -EINVAL (a block longer than 32
// bytes) or -EOPNOTSUPP (PEC on a block read).
int Compose(const Transaction& t, const Data& in, std::vector<Message>* msgs);

// Puts the bytes read, the read messages' in message order (a count-first
// read: its count byte and the bytes it counts), into the read messages:
// -EIO when they are fewer than the messages want.
int FillReads(const std::vector<uint8_t>& got, std::vector<Message>* msgs);

// After the messages have run: -EBADMSG on a wrong PEC, -EPROTO on a block
// count out of range; otherwise the results are in `out` (the fields the
// transaction reads; others unchanged) and the result is 0.
int Complete(const Transaction& t, const std::vector<Message>& msgs, Data* out);

// Compose, `transfer` (runs the messages: 0 or a negative errno), Complete.
template <typename Transfer>
int Run(const Transaction& t, Data* data, Transfer&& transfer) {
  std::vector<Message> msgs;
  int status = Compose(t, *data, &msgs);
  if (status == 0) status = transfer(msgs);
  if (status == 0) status = Complete(t, msgs, data);
  return status;
}

}  // namespace smbus
