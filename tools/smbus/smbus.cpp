/*
 * Turns an SMBus transaction into one or two plain I2C messages and turns the bytes read back into
 * results. Compose picks the messages by kind and makes room for the PEC at the end, FillReads
 * deals a flat reply out to the read messages, and Complete recomputes the PEC before it copies
 * anything into the caller's Data. No state is kept between the steps, so Complete needs the same
 * Transaction that Compose got: HasPec decides in both whether the last byte is a PEC.
 */
#include "smbus.h"

#include <cerrno>
#include <cstring>

namespace smbus {

namespace {

Message Write(const Transaction& t, std::vector<uint8_t> bytes) {
  Message m;
  m.address = t.address;
  m.flags = t.tenBit ? kTenBit : 0;
  m.data = std::move(bytes);
  return m;
}

Message Read(const Transaction& t, size_t length) {
  Message m;
  m.address = t.address;
  m.flags = static_cast<uint16_t>((t.tenBit ? kTenBit : 0) | kRead);
  m.length = length;
  return m;
}

// Quick and I2C block transfers ignore the `pec` flag instead of failing, so a caller may leave it
// set for all kinds.
bool HasPec(const Transaction& t) { return t.pec && t.kind != Kind::Quick && t.kind != Kind::I2cBlockData; }

}  // namespace

uint8_t Crc8(uint8_t crc, const uint8_t* bytes, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    crc ^= bytes[k];
    // One shift per bit, top bit first. A single byte 0x01 from crc 0 shifts up to 0x80 in seven
    // rounds; the eighth drops that bit and leaves 0x07.
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint8_t AddressByte(const Message& m) { return static_cast<uint8_t>((m.address << 1) | (m.isRead() ? 1 : 0)); }

int Compose(const Transaction& t, const Data& in, std::vector<Message>* msgs) {
  const uint8_t cmd = t.command;
  const auto lo = static_cast<uint8_t>(in.word), hi = static_cast<uint8_t>(in.word >> 8);
  msgs->clear();
  switch (t.kind) {
    case Kind::Quick: msgs->push_back(t.read ? Read(t, 0) : Write(t, {})); break;
    case Kind::Byte: msgs->push_back(t.read ? Read(t, 1) : Write(t, {cmd})); break;
    case Kind::ByteData:
      if (t.read) *msgs = {Write(t, {cmd}), Read(t, 1)};
      else msgs->push_back(Write(t, {cmd, in.byte}));
      break;
    case Kind::WordData:
      if (t.read) *msgs = {Write(t, {cmd}), Read(t, 2)};
      else msgs->push_back(Write(t, {cmd, lo, hi}));
      break;
    case Kind::ProcCall: *msgs = {Write(t, {cmd, lo, hi}), Read(t, 2)}; break;
    case Kind::BlockData:
    case Kind::BlockProcCall:
      if (t.read && t.kind == Kind::BlockData) {
        *msgs = {Write(t, {cmd}), Read(t, 1)};
      } else {
        if (in.block[0] > kBlockMax) return -EINVAL;
        // The copy starts at block[0], so the count goes out ahead of the data. The I2C block
        // write below starts at block + 1 and sends no count.
        std::vector<uint8_t> bytes{cmd};
        bytes.insert(bytes.end(), in.block, in.block + in.block[0] + 1);
        msgs->push_back(Write(t, bytes));
        if (t.kind == Kind::BlockProcCall) msgs->push_back(Read(t, 1));
      }
      if (msgs->size() > 1) (*msgs)[1].flags |= kCountFirst;
      break;
    case Kind::I2cBlockData:
      if (in.block[0] > kBlockMax) return -EINVAL;
      if (t.read) {
        *msgs = {Write(t, {cmd}), Read(t, in.block[0])};
      } else {
        std::vector<uint8_t> bytes{cmd};
        bytes.insert(bytes.end(), in.block + 1, in.block + 1 + in.block[0]);
        msgs->push_back(Write(t, bytes));
      }
      break;
    default: return -EOPNOTSUPP;
  }
  if (!HasPec(t)) return 0;
  Message& last = msgs->back();
  if (last.isRead()) {
    if (last.countFirst()) return -EOPNOTSUPP;
    last.length += 1;
  } else {
    // A write that comes last is the transaction's only message, so its address byte and data are
    // all the PEC has to cover.
    const uint8_t address = AddressByte(last);
    last.data.push_back(Crc8(Crc8(0, &address, 1), last.data.data(), last.data.size()));
  }
  return 0;
}

int FillReads(const std::vector<uint8_t>& got, std::vector<Message>* msgs) {
  size_t at = 0;
  for (Message& m : *msgs) {
    if (!m.isRead()) continue;
    size_t n = m.length;
    if (m.countFirst()) {
      // The adapter ends a count-first read whose count is not 1-32 with
      // EPROTO; the caller has room for the count and 32 bytes, no more.
      if (at >= got.size()) return -EIO;
      if (got[at] == 0 || got[at] > kBlockMax) return -EPROTO;
      // The count byte itself is kept: a reply 03 aa bb cc takes n = 4 bytes.
      n = 1u + got[at];
    }
    if (n > got.size() - at) return -EIO;
    m.data.assign(got.begin() + static_cast<std::ptrdiff_t>(at), got.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return 0;
}

int Complete(const Transaction& t, const std::vector<Message>& msgs, Data* out) {
  if (msgs.empty()) return -EINVAL;
  const std::vector<uint8_t>& in = msgs.back().data;
  if (HasPec(t) && msgs.back().isRead()) {
    if (in.empty()) return -EBADMSG;
    uint8_t crc = 0;
    for (size_t k = 0; k < msgs.size(); ++k) {
      const Message& m = msgs[k];
      const uint8_t address = AddressByte(m);
      crc = Crc8(crc, &address, 1);
      // The last message's final byte is the received PEC, so it stays out of the sum and is
      // compared with it.
      crc = Crc8(crc, m.data.data(), k + 1 == msgs.size() ? m.data.size() - 1 : m.data.size());
    }
    if (crc != in.back()) return -EBADMSG;
  }
  const bool reads = t.read || t.kind == Kind::ProcCall || t.kind == Kind::BlockProcCall;
  if (!reads || t.kind == Kind::Quick) return 0;
  // Each read message has the bytes it asked for (FillReads), the PEC after them.
  switch (t.kind) {
    case Kind::Byte:
    case Kind::ByteData:
      if (in.empty()) return -EIO;
      out->byte = in[0];
      break;
    case Kind::WordData:
    case Kind::ProcCall:
      if (in.size() < 2) return -EIO;
      out->word = static_cast<uint16_t>(in[0] | (in[1] << 8));
      break;
    case Kind::BlockData:
    case Kind::BlockProcCall:
      // The count stays in front, so the data lands in `out->block` as Data lays it out.
      if (in.empty() || in[0] > kBlockMax || in.size() > sizeof out->block) return -EPROTO;
      std::memcpy(out->block, in.data(), in.size());
      break;
    case Kind::I2cBlockData:
      if (in.size() > kBlockMax) return -EIO;
      // block[0] is left as the caller set it, the length asked for.
      std::memcpy(out->block + 1, in.data(), in.size());
      break;
    default: break;
  }
  return 0;
}

}  // namespace smbus
