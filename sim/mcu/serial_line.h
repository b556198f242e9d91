// One asynchronous serial character as it travels on a wire: the levels of
// its bits (start bit, data LSB first, optional parity, stop bits) and the
// sender's bit time. The receiver samples the levels in the middle of its
// own bit times, so a receiver set up differently from the sender (baud
// rate, word length, parity, stop bits) reads garbage, a parity error or a
// framing error, as a real one would.
#pragma once
#include <cstdint>

namespace sim {

enum class SerialParity : uint8_t { None, Even, Odd };

struct SerialFormat {
  double bitNs = 0.0;  // 1e9 / baud rate
  int dataBits = 8;    // 7, 8 or 9, without the parity bit
  SerialParity parity = SerialParity::None;
  int stopBits = 1;

  int frameBits() const { return 1 + dataBits + (parity == SerialParity::None ? 0 : 1) + stopBits; }
  double frameNs() const { return bitNs * frameBits(); }
  static SerialFormat of(uint32_t baud, int dataBits, SerialParity parity, int stopBits) {
    return SerialFormat{1e9 / baud, dataBits, parity, stopBits};
  }
};

struct SerialWaveform {
  uint32_t levels = 0;  // bit i is the line level during bit time i (1 = mark/idle)
  int bitCount = 0;     // bits of the frame; the line is idle (1) after them
  double bitNs = 0.0;   // the sender's bit time
  bool noise = false;   // a disturbance the receiver's sampling notices (NF)

  bool levelAt(double ns) const {
    if (ns < 0) return true;
    const int index = static_cast<int>(ns / bitNs);
    if (index >= bitCount) return true;
    return (levels >> index) & 1u;
  }
};

struct SerialCharacter {
  uint16_t data = 0;  // the data bits as received (without parity)
  bool parityError = false;
  bool framingError = false;
  bool noise = false;
  bool started = true;  // false: no start bit seen (nothing received)
};

inline bool ParityBitFor(uint32_t data, int dataBits, SerialParity parity) {
  int ones = 0;
  for (int i = 0; i < dataBits; ++i) ones += (data >> i) & 1u;
  return parity == SerialParity::Odd ? (ones % 2) == 0 : (ones % 2) == 1;
}

inline SerialWaveform EncodeSerial(uint32_t data, const SerialFormat& f) {
  SerialWaveform w;
  w.bitNs = f.bitNs;
  int bit = 1;  // bit 0 is the start bit (low)
  const uint32_t mask = (1u << f.dataBits) - 1u;
  w.levels |= (data & mask) << bit;
  bit += f.dataBits;
  if (f.parity != SerialParity::None) {
    if (ParityBitFor(data & mask, f.dataBits, f.parity)) w.levels |= 1u << bit;
    ++bit;
  }
  for (int i = 0; i < f.stopBits; ++i) w.levels |= 1u << bit++;
  w.bitCount = bit;
  return w;
}

inline SerialCharacter DecodeSerial(const SerialWaveform& w, const SerialFormat& f) {
  SerialCharacter c;
  auto sample = [&](int bitIndex) { return w.levelAt((bitIndex + 0.5) * f.bitNs); };
  if (sample(0)) {
    c.started = false;
    return c;
  }
  int bit = 1;
  uint32_t data = 0;
  for (int i = 0; i < f.dataBits; ++i, ++bit) data |= static_cast<uint32_t>(sample(bit)) << i;
  c.data = static_cast<uint16_t>(data);
  if (f.parity != SerialParity::None) {
    c.parityError = sample(bit) != ParityBitFor(data, f.dataBits, f.parity);
    ++bit;
  }
  c.framingError = !sample(bit);  // the receiver checks the first stop bit only
  c.noise = w.noise;
  return c;
}

}  // namespace sim
