// The chip's built-in bootloader, reached as a technician does ("SetProgram"
// with its key), fed a command stream at 57600 Bd 8E1 after the sync byte:
// every command, well formed or with a wrong complement, address or
// checksum, lengths and ranges across the ends of the memories, writes onto
// programmed flash, erases of any page list, the protection commands, and
// raw bytes between them; the flash may start read- or write-protected.
//
// The stream is also run through a model of the protocol written here
// (commands, answers and their effect on the flash and the option bytes),
// which gives every byte the bootloader must answer and the flash and
// option bytes it must leave. Like a programmer, the fuzzer sends up to
// each answer and waits for it. The bootloader's answers must be exactly
// the model's, and the flash (every byte) and option bytes must match it:
// nothing written outside a write command's checked block, nothing erased
// that an accepted erase did not name, nothing read or changed while the
// chip is read-protected. A Go or a command that resets the chip ends the
// input.
#include <cstdio>
#include <string>
#include <vector>

#include "devices/serial_terminal.h"
#include "fuzz_board.h"
#include "mcu/flash_memory.h"
#include "mcu/system_memory.h"

namespace {

using Stream = std::vector<uint8_t>;
using sim::FlashMemory;
using sim::SystemMemory;

constexpr uint8_t kAck = 0x79, kNack = 0x1F;
constexpr uint8_t kCommands[] = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92};
constexpr sim::Nanos kPageErase = 30 * sim::kMilli;

// ---- the model
struct Flash {
  FlashMemory::Image mem;
  bool readoutProtected = false;
  uint16_t wrp = 0xFFFF;
  bool pageProtected(uint32_t page) const { return (wrp & (1u << (page / 4u))) == 0u; }
};

bool InFlash(uint32_t address, uint32_t length) {
  return address >= FlashMemory::kBase && length <= FlashMemory::kSize &&
         address - FlashMemory::kBase <= FlashMemory::kSize - length;
}
bool Readable(uint32_t address, uint32_t length) {
  return InFlash(address, length) || (address >= SystemMemory::kBase && length <= SystemMemory::kMappedSize &&
                                      address - SystemMemory::kBase <= SystemMemory::kMappedSize - length);
}

// After stream byte `at` has arrived, the bootloader has sent `answered`
// bytes in all (after working up to `busy`).
struct Point {
  size_t at;
  size_t answered;
  sim::Nanos busy;
};

struct Model {
  Model(const Stream& stream, const Flash& start, const SystemMemory& systemMemory)
      : in(stream), flash(start), system(systemMemory) {}
  const Stream& in;
  Flash flash;
  const SystemMemory& system;
  size_t at = 0;
  Stream out;
  std::vector<Point> points;
  sim::Nanos busy = 0;
  bool ended = false;  // a Go or a reset: the bootloader is left

  int get() { return at < in.size() ? in[at++] : -1; }
  void answer(std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    points.push_back({at, out.size(), busy});
    busy = 0;
  }
  void more(uint8_t byte) {  // part of the same answer
    out.push_back(byte);
    points.back().answered = out.size();
  }
  // Four address bytes and their XOR; false at the stream's end.
  bool address(uint32_t* a, bool* good) {
    uint8_t x = 0;
    *a = 0;
    for (int i = 0; i < 4; ++i) {
      const int b = get();
      if (b < 0) return false;
      *a = *a << 8 | static_cast<uint32_t>(b);
      x ^= static_cast<uint8_t>(b);
    }
    const int c = get();
    if (c < 0) return false;
    *good = c == x;
    return true;
  }

  void run() {
    if (get() != 0x7F) return;
    answer({kAck});
    while (!ended) {
      const int c = get();
      const int x = get();
      if (x < 0) return;
      bool known = false;
      for (uint8_t k : kCommands) known |= k == c;
      if ((c ^ x) != 0xFF || !known) {
        answer({kNack});
        continue;
      }
      if (!command(static_cast<uint8_t>(c))) return;
    }
  }

  // False at the stream's end.
  bool command(uint8_t c) {
    const bool rdp = flash.readoutProtected;
    switch (c) {
      case 0x00:
        answer({kAck, static_cast<uint8_t>(sizeof kCommands), 0x31});
        for (uint8_t k : kCommands) more(k);
        more(kAck);
        return true;
      case 0x01: answer({kAck, 0x31, 0x00, 0x00, kAck}); return true;
      case 0x02: answer({kAck, 0x01, 0x04, 0x40, kAck}); return true;
      case 0x11: {
        if (rdp) return answer({kNack}), true;
        answer({kAck});
        uint32_t a = 0;
        bool good = false;
        if (!address(&a, &good)) return false;
        if (!good || !Readable(a, 1)) return answer({kNack}), true;
        answer({kAck});
        const int n = get(), check = get();
        if (check < 0) return false;
        if ((n ^ check) != 0xFF || !Readable(a, static_cast<uint32_t>(n) + 1u)) return answer({kNack}), true;
        answer({kAck});
        for (uint32_t i = 0; i <= static_cast<uint32_t>(n); ++i) {
          const uint32_t b = a + i;
          more(InFlash(b, 1) ? flash.mem[b - FlashMemory::kBase] : system.byteAt(b));
        }
        return true;
      }
      case 0x21: {
        if (rdp) return answer({kNack}), true;
        answer({kAck});
        uint32_t a = 0;
        bool good = false;
        if (!address(&a, &good)) return false;
        if (!good || !InFlash(a, 8)) return answer({kNack}), true;
        answer({kAck});
        ended = true;
        return true;
      }
      case 0x31: {
        if (rdp) return answer({kNack}), true;
        answer({kAck});
        uint32_t a = 0;
        bool good = false;
        if (!address(&a, &good)) return false;
        if (!good || !InFlash(a, 1) || (a & 3u) != 0u) return answer({kNack}), true;
        answer({kAck});
        const int n = get();
        if (n < 0) return false;
        Stream data;
        uint8_t x = static_cast<uint8_t>(n);
        for (int i = 0; i <= n; ++i) {
          const int b = get();
          if (b < 0) return false;
          data.push_back(static_cast<uint8_t>(b));
          x ^= static_cast<uint8_t>(b);
        }
        const int check = get();
        if (check < 0) return false;
        if (check != x) return answer({kNack}), true;
        if (data.size() % 2 != 0) data.push_back(0xFF);
        if (!InFlash(a, static_cast<uint32_t>(data.size()))) return answer({kNack}), true;
        const uint32_t start = a - FlashMemory::kBase;
        for (uint32_t p = start / 1024; p <= (start + data.size() - 1) / 1024; ++p) {
          if (flash.pageProtected(p)) return answer({kNack}), true;
        }
        busy = static_cast<sim::Nanos>(data.size() / 2) * 53500;
        // A half-word already programmed takes only 0x0000; otherwise the block is refused whole.
        for (size_t i = 0; i < data.size(); i += 2) {
          const bool erased = flash.mem[start + i] == 0xFF && flash.mem[start + i + 1] == 0xFF;
          if (!erased && (data[i] | data[i + 1]) != 0) return answer({kNack}), true;
        }
        for (size_t i = 0; i < data.size(); ++i) flash.mem[start + i] &= data[i];
        answer({kAck});
        return true;
      }
      case 0x44: {
        if (rdp) return answer({kNack}), true;
        answer({kAck});
        const int hi = get(), lo = get();
        if (lo < 0) return false;
        const uint32_t n = static_cast<uint32_t>(hi << 8 | lo);
        if (n >= 0xFFF0u) {
          const int check = get();
          if (check < 0) return false;
          // 0xFFFF: everything, 0xFFFE: the one bank, 0xFFFD: a second bank there is not.
          if (check != (hi ^ lo) || n < 0xFFFEu || flash.wrp != 0xFFFFu) return answer({kNack}), true;
          flash.mem.fill(0xFF);
          busy = kPageErase;
          answer({kAck});
          return true;
        }
        uint8_t x = static_cast<uint8_t>(hi ^ lo);
        std::vector<uint32_t> pages;
        for (uint32_t i = 0; i <= n; ++i) {
          const int a = get(), b = get();
          if (b < 0) return false;
          pages.push_back(static_cast<uint32_t>(a << 8 | b));
          x ^= static_cast<uint8_t>(a ^ b);
        }
        const int check = get();
        if (check < 0) return false;
        if (check != x) return answer({kNack}), true;
        for (uint32_t p : pages) {
          if (p >= FlashMemory::kPageCount || flash.pageProtected(p)) return answer({kNack}), true;
        }
        for (uint32_t p : pages) {
          for (uint32_t i = 0; i < FlashMemory::kPageSize; ++i) flash.mem[p * FlashMemory::kPageSize + i] = 0xFF;
        }
        busy = static_cast<sim::Nanos>(pages.size()) * kPageErase;
        answer({kAck});
        return true;
      }
      case 0x63: {
        if (rdp) return answer({kNack}), true;
        answer({kAck});
        const int n = get();
        if (n < 0) return false;
        uint8_t x = static_cast<uint8_t>(n);
        bool valid = true;
        uint16_t wrp = flash.wrp;
        for (int i = 0; i <= n; ++i) {
          const int s = get();
          if (s < 0) return false;
          x ^= static_cast<uint8_t>(s);
          valid &= s < 16;
          if (s < 16) wrp = static_cast<uint16_t>(wrp & ~(1u << s));
        }
        const int check = get();
        if (check < 0) return false;
        if (!valid || check != x) return answer({kNack}), true;
        flash.wrp = wrp;
        answer({kAck});
        ended = true;
        return true;
      }
      case 0x73:
      case 0x82:
        if (rdp) return answer({kNack}), true;
        if (c == 0x73) flash.wrp = 0xFFFF;
        else flash.readoutProtected = true;
        answer({kAck, kAck});
        ended = true;
        return true;
      case 0x92:
        // Leaving readout protection erases everything first.
        flash.mem.fill(0xFF);
        flash.wrp = 0xFFFF;
        flash.readoutProtected = false;
        busy = kPageErase;
        answer({kAck, kAck});
        ended = true;
        return true;
    }
    return true;
  }
};

// ---- the stream the fuzzer sends
void Put(Stream& s, std::initializer_list<uint8_t> bytes) { s.insert(s.end(), bytes.begin(), bytes.end()); }
void Command(Stream& s, uint8_t c, bool spoil) { Put(s, {c, static_cast<uint8_t>(spoil ? c : ~c)}); }

uint32_t AddressFrom(fuzzboard::Bytes& in, uint8_t how) {
  const uint32_t offset = static_cast<uint32_t>(in.next() << 8 | in.next());
  switch (how % 4) {
    case 0: return FlashMemory::kBase + (offset & ~3u);                       // inside the flash
    case 1: return FlashMemory::kBase + FlashMemory::kSize - (offset % 300);  // near its end
    case 2: return SystemMemory::kBase + offset % (SystemMemory::kMappedSize + 16);
    default: return static_cast<uint32_t>(in.next()) << 24 | offset << 4 | (how >> 4);
  }
}
void Address(Stream& s, uint32_t a, bool spoil) {
  const uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                        static_cast<uint8_t>(a)};
  Put(s, {b[0], b[1], b[2], b[3], static_cast<uint8_t>((b[0] ^ b[1] ^ b[2] ^ b[3]) ^ (spoil ? 0x01 : 0x00))});
}

Stream StreamFrom(fuzzboard::Bytes& in) {
  Stream s{0x7F};
  while (in.more() && s.size() < 4096) {
    const uint8_t code = in.next();
    const uint8_t how = in.next();
    const bool spoil = (how & 0x80) != 0 && (how & 0x40) != 0;  // one time in four
    switch (code % 12) {
      case 0:
      case 1:
      case 2: Command(s, static_cast<uint8_t>(code % 12), spoil); break;
      case 3: {  // read
        Command(s, 0x11, false);
        Address(s, AddressFrom(in, how), spoil && (code & 0x10));
        const uint8_t n = in.next();
        Put(s, {n, static_cast<uint8_t>(spoil && (code & 0x20) ? n : ~n)});
        break;
      }
      case 4:  // go
        Command(s, 0x21, false);
        Address(s, AddressFrom(in, how), spoil);
        break;
      case 5: {  // write: a block of a pattern, zeros or erased bytes
        Command(s, 0x31, false);
        Address(s, AddressFrom(in, how), spoil && (code & 0x10));
        const uint8_t n = in.next();
        const uint8_t fill = in.next();
        Stream data(n + 1u);
        for (size_t i = 0; i < data.size(); ++i) {
          data[i] = (code & 0x20) ? fill : (code & 0x40) ? static_cast<uint8_t>(fill + i) : 0x00;
        }
        uint8_t x = n;
        for (uint8_t d : data) x ^= d;
        s.push_back(n);
        s.insert(s.end(), data.begin(), data.end());
        s.push_back(static_cast<uint8_t>(x ^ (spoil && (code & 0x80) ? 0x5A : 0)));
        break;
      }
      case 6: {  // erase a list of pages
        Command(s, 0x44, false);
        const uint8_t count = 1 + in.next() % 6;
        Stream b{0x00, static_cast<uint8_t>(count - 1)};
        for (int i = 0; i < count; ++i) {
          const uint8_t p = in.next();
          Put(b, {static_cast<uint8_t>((code & 0x80) && i == 0 ? 0x01 : 0x00), static_cast<uint8_t>(p % 72)});
        }
        uint8_t x = 0;
        for (uint8_t v : b) x ^= v;
        b.push_back(static_cast<uint8_t>(x ^ (spoil ? 0xFF : 0)));
        s.insert(s.end(), b.begin(), b.end());
        break;
      }
      case 7: {  // the special erase codes
        Command(s, 0x44, false);
        const uint8_t lo = static_cast<uint8_t>(0xF0 | (how & 0x0F));
        Put(s, {0xFF, lo, static_cast<uint8_t>((0xFF ^ lo) ^ (spoil ? 1 : 0))});
        break;
      }
      case 8: {  // write-protect sectors
        Command(s, 0x63, false);
        const uint8_t n = in.next() % 4;
        Stream b{n};
        for (int i = 0; i <= n; ++i) b.push_back(in.next() % 18);
        uint8_t x = 0;
        for (uint8_t v : b) x ^= v;
        b.push_back(static_cast<uint8_t>(x ^ (spoil ? 0x20 : 0)));
        s.insert(s.end(), b.begin(), b.end());
        break;
      }
      case 9: {  // the protection commands without arguments
        static constexpr uint8_t kProtection[] = {0x73, 0x82, 0x92};
        Command(s, kProtection[how % 3], spoil);
        break;
      }
      case 10: Put(s, {in.next(), in.next()}); break;  // any command byte pair
      case 11:                                         // raw bytes
        for (int n = 1 + how % 8; n > 0; --n) s.push_back(in.next());
        break;
    }
  }
  return s;
}

// ---- the board
FlashMemory::Image& InitialFlash() {
  static FlashMemory::Image image = fuzzboard::TheBoard().flash().contents();
  return image;
}

void EnterBootloader(sim::Board& board) {
  sim::SerialTerminal& t = board.terminal();
  // The board is started; the option bytes the input chose count from the
  // reset into the bootloader on.
  t.setFormat(sim::SerialTerminal::lineFormat());
  t.clearReceived();
  t.typeLine("GetProgramKey");
  const auto keyLine = [] { return fuzzboard::LineStartingWith("ProgramKey "); };
  if (!fuzzboard::RunUntilLooking([&] { return keyLine() != nullptr; }, 2 * sim::kSecond))
    fuzzboard::Finding("no program key, got: " + t.receivedText().substr(0, 200));
  const std::string key = keyLine()->substr(11);
  t.typeLine("SetProgram " + key);
  if (!fuzzboard::RunUntilLooking([&board] { return board.chip().inBootloader(); }, 2 * sim::kSecond))
    fuzzboard::Finding("SetProgram does not start the bootloader, got: " + t.receivedText().substr(0, 200));
  board.runFor(5 * sim::kMilli);
  t.setFormat(sim::SerialFormat::of(57600, 8, sim::SerialParity::Even, 1));
  t.clearReceived();
}

std::string Hex(const Stream& bytes, size_t from, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = from; i < bytes.size() && i < from + n; ++i) {
    std::snprintf(b, sizeof b, "%02X ", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace

namespace {
void Program(const uint8_t* data, size_t size) {
  sim::Board& board = fuzzboard::TheBoard();
  FlashMemory& flash = board.flash();
  fuzzboard::Bytes in{data, size};
  // The flash as built, the option bytes as the input says.
  const uint8_t options = in.next();
  flash.loadImage(std::vector<uint8_t>(InitialFlash().begin(), InitialFlash().end()));
  flash.setReadoutProtected((options & 1) != 0);
  flash.setWriteProtection((options & 2) ? static_cast<uint16_t>(in.next() << 8 | in.next()) : 0xFFFF);

  const Stream stream = StreamFrom(in);
  Model model(stream, {flash.contents(), flash.readoutProtected(), flash.writeProtection()},
              board.chip().systemMemory());
  model.run();

  EnterBootloader(board);
  sim::SerialTerminal& t = board.terminal();
  const auto answered = [&t] { return t.received().size(); };
  size_t sent = 0;
  const auto send = [&](size_t upTo) {
    if (upTo > sent) t.type(std::string(stream.begin() + sent, stream.begin() + upTo));
    sent = upTo;
  };
  for (const Point& p : model.points) {
    send(p.at);
    // Looking as often as a byte arrives at most (174 us at 57600 Bd).
    fuzzboard::RunUntilLooking([&] { return answered() >= p.answered; }, p.busy + 2 * sim::kSecond, 100 * sim::kMicro);
    if (answered() < p.answered) break;
  }
  if (!model.ended) send(stream.size());
  fuzzboard::RunUntilLooking([&t] { return !t.typing(); }, 5 * sim::kSecond);
  board.runFor(20 * sim::kMilli);

  Stream got;
  for (const auto& r : t.received()) got.push_back(r.byte);
  // After a Go or a reset the firmware (or nothing) has the port: only the bootloader's answers count.
  if (model.ended && got.size() > model.out.size()) got.resize(model.out.size());
  if (got != model.out) {
    size_t i = 0;
    while (i < got.size() && i < model.out.size() && got[i] == model.out[i]) ++i;
    fuzzboard::Finding("answer differs from byte " + std::to_string(i) + ": got " + Hex(got, i, 16) + "expected " +
                       Hex(model.out, i, 16));
  }
  for (size_t i = 0; i < FlashMemory::kSize; ++i) {
    if (flash.contents()[i] != model.flash.mem[i]) {
      char text[96];
      std::snprintf(text, sizeof text, "flash byte 0x%08zX is 0x%02X, expected 0x%02X", FlashMemory::kBase + i,
                    flash.contents()[i], model.flash.mem[i]);
      fuzzboard::Finding(text);
    }
  }
  if (flash.readoutProtected() != model.flash.readoutProtected) fuzzboard::Finding("readout protection differs");
  if (flash.writeProtection() != model.flash.wrp) fuzzboard::Finding("write protection differs");
  // The next input starts with a power cycle from the firmware's format.
  t.setFormat(sim::SerialTerminal::lineFormat());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return -1;
  return fuzzboard::OnStartedBoard(data, size, Program);
}
