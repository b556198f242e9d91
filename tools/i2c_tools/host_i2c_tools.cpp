#include "host_i2c_tools.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/host_processor.h"
#include "devices/host_window_client.h"
#include "smbus/smbus.h"

namespace sim {

namespace {

using Msgs = std::vector<HostProcessor::Message>;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// ---------------------------------------------------------------- usage texts

const char* const kUsageTail =
    "  I2CBUS is an integer or an I2C bus name\n"
    "  ADDRESS is an integer (0x08 - 0x77, or 0x00 - 0x7f if -a is given)\n";

const std::string kGetUsage =
    std::string("Usage: i2cget [-f] [-y] [-a] I2CBUS CHIP-ADDRESS [DATA-ADDRESS [MODE [LENGTH]]]\n") + kUsageTail +
    "  MODE is one of:\n"
    "    b (read byte data, default)\n"
    "    w (read word data)\n"
    "    c (write byte/read byte)\n"
    "    s (read SMBus block data)\n"
    "    i (read I2C block data)\n"
    "    Append p for SMBus PEC\n"
    "  LENGTH is the I2C block data length (between 1 and 32, default 32)\n";
const std::string kSetUsage =
    std::string("Usage: i2cset [-f] [-y] [-m MASK] [-r] [-a] I2CBUS CHIP-ADDRESS DATA-ADDRESS [VALUE] ... [MODE]\n") +
    kUsageTail +
    "  MODE is one of:\n"
    "    c (byte, no value)\n"
    "    b (byte data, default)\n"
    "    w (word data)\n"
    "    i (I2C block data)\n"
    "    s (SMBus block data)\n"
    "    Append p for SMBus PEC\n";
const std::string kDumpUsage =
    std::string("Usage: i2cdump [-f] [-y] [-r first-last] [-a] I2CBUS ADDRESS [MODE [BANK [BANKREG]]]\n") + kUsageTail +
    "  MODE is one of:\n"
    "    b (byte, default)\n"
    "    w (word)\n"
    "    W (word on even register addresses)\n"
    "    s (SMBus block, deprecated)\n"
    "    i (I2C block)\n"
    "    c (consecutive byte)\n"
    "    Append p for SMBus PEC\n";
const char* const kTransferUsage =
    "Usage: i2ctransfer [-f] [-y] [-v] [-V] [-a] I2CBUS DESC [DATA] [DESC [DATA]]...\n"
    "  I2CBUS is an integer or an I2C bus name\n"
    "  DESC describes the transfer in the form: {r|w}LENGTH[@address]\n"
    "    1) read/write-flag 2) LENGTH (range 0-65535, or '?')\n"
    "    3) I2C address (use last one if omitted)\n"
    "  DATA are LENGTH bytes for a write message. They can be shortened by a suffix:\n"
    "    = (keep value constant until LENGTH)\n"
    "    + (increase value by 1 until LENGTH)\n"
    "    - (decrease value by 1 until LENGTH)\n"
    "    p (use pseudo random generator until LENGTH with value as seed)\n"
    "\n"
    "Example (bus 0, read 8 byte at offset 0x64 from EEPROM at 0x50):\n"
    "  # i2ctransfer 0 w1@0x50 0x64 r8\n"
    "Example (same EEPROM, at offset 0x42 write 0xff 0xfe ... 0xf0):\n"
    "  # i2ctransfer 0 w17@0x50 0x42 0xff-\n";
const char* const kDetectUsage =
    "Usage: i2cdetect [-y] [-a] [-q|-r] I2CBUS [FIRST LAST]\n"
    "       i2cdetect -F I2CBUS\n"
    "       i2cdetect -l\n"
    "  I2CBUS is an integer or an I2C bus name\n"
    "  If provided, FIRST and LAST limit the probing range.\n";

// ---------------------------------------------------------------- command line

// The tools' own option scan: options only before the first other word,
// each known by its second character ("-yz" is -y), a value option taking
// the next word. `args` excludes the program name; the result is the index
// of the first positional word, or -1 after an unsupported option (the
// message is printed).
struct Flags {
  bool yes = false, force = false, all = false, readback = false, verbose = false, version = false;
  bool functionality = false, list = false;
  char mode = 0;  // i2cdetect: 'q' or 'r'
  bool modesClash = false;
  const std::string* mask = nullptr;
  const std::string* range = nullptr;
};

int ScanFlags(const std::vector<std::string>& args, const char* known, const char* withValue, Flags* f,
              std::ostream& err) {
  size_t i = 0;
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const char c = args[i].size() > 1 ? args[i][1] : '\0';
    if (c == '\0' || std::strchr(known, c) == nullptr) {
      err << "Error: Unsupported option \"" << args[i] << "\"!\n";
      return -1;
    }
    if (std::strchr(withValue, c) != nullptr) {
      if (i + 1 >= args.size()) return static_cast<int>(args.size()) + 1;  // the value is missing: usage
      const std::string* value = &args[++i];
      if (c == 'm') f->mask = value;
      if (c == 'r') f->range = value;
      continue;
    }
    switch (c) {
      case 'y': f->yes = true; break;
      case 'f': f->force = true; break;
      case 'a': f->all = true; break;
      case 'r': f->readback = true; break;
      case 'v': f->verbose = true; break;
      case 'V': f->version = true; break;
      case 'F': f->functionality = true; break;
      case 'l': f->list = true; break;
      case 'q':
      case 'R': break;
      default: break;
    }
    if (c == 'q' || (c == 'r' && std::strchr(withValue, 'r') == nullptr && std::strchr(known, 'q') != nullptr)) {
      if (f->mode != 0 && f->mode != c) f->modesClash = true;
      f->mode = c;
    }
  }
  return static_cast<int>(i);
}

// A tool's command line: its options, and the words after them.
struct CommandLine {
  Flags f;
  std::vector<std::string> words;
  int exitNow = -1;  // 0 or more: the tool is done (usage or version printed) with this status
};

CommandLine Begin(const char* tool, const std::vector<std::string>& args, const char* known, const char* withValue,
                  const std::string& usage, std::ostream& err) {
  CommandLine c;
  const int first = ScanFlags(args, known, withValue, &c.f, err);
  if (first < 0) {
    err << usage;
    c.exitNow = 1;
  } else if (c.f.version) {
    err << tool << " version 4.3\n";
    c.exitNow = 0;
  } else if (static_cast<size_t>(first) <= args.size()) {
    c.words.assign(args.begin() + first, args.end());
  }
  return c;
}

// The bus and the chip address, the first two words of i2cget and i2cset:
// false after the message and the usage.
bool BusAndChip(const CommandLine& c, size_t least, const std::string& usage, int* bus, int* address,
                std::ostream& err);

// strtol in C syntax over the whole word ("" is 0, as the tools take it).
bool WholeNumber(const std::string& s, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(s.c_str(), &end, 0);
  return *end == '\0';
}

// The bus argument: a number, or an adapter name (there is none by name).
// The board wires the host's bus 1; another number fails when it is opened.
int LookupBus(const std::string& arg, std::ostream& err) {
  char* end = nullptr;
  const unsigned long bus = std::strtoul(arg.c_str(), &end, 0);
  if (!arg.empty() && *end == '\0') {
    if (bus > 0xFFFFF) {
      err << "Error: I2C bus out of range!\n";
      return -2;
    }
    return static_cast<int>(bus);
  }
  err << "Error: I2C bus name doesn't match any bus present!\n";
  return -1;
}

bool OpenBus(int bus, std::ostream& err) {
  if (bus == kHostI2cBus) return true;
  err << "Error: Could not open file `/dev/i2c-" << bus << "' or `/dev/i2c/" << bus << "': No such file or directory\n";
  return false;
}

int ParseChipAddress(const std::string& arg, bool all, std::ostream& err) {
  long address = 0;
  if (arg.empty() || !WholeNumber(arg, &address)) {
    err << "Error: Chip address is not a number!\n";
    return -1;
  }
  const long lo = all ? 0x00 : 0x08, hi = all ? 0x7F : 0x77;
  if (address < lo || address > hi) {
    err << Format("Error: Chip address out of range (0x%02lx-0x%02lx)!\n", lo, hi);
    return -1;
  }
  return static_cast<int>(address);
}

bool BusAndChip(const CommandLine& c, size_t least, const std::string& usage, int* bus, int* address,
                std::ostream& err) {
  if (c.words.size() < least) {
    err << usage;
    return false;
  }
  *bus = LookupBus(c.words[0], err);
  if (*bus >= 0) *address = ParseChipAddress(c.words[1], c.f.all, err);
  if (*bus < 0 || *address < 0) {
    err << usage;
    return false;
  }
  return true;
}

// The bus, the first word of i2cdump and i2cdetect: -1 after the message and the usage.
int NamedBus(const CommandLine& c, const std::string& usage, std::ostream& err) {
  if (c.words.empty()) err << "Error: No i2c-bus specified!\n";
  const int bus = c.words.empty() ? -1 : LookupBus(c.words[0], err);
  if (bus < 0) err << usage;
  return bus;
}

// ---------------------------------------------------------------- I2C messages and SMBus transactions

HostProcessor::Message W(int address, std::vector<uint8_t> bytes) {
  HostProcessor::Message m;
  m.address7 = static_cast<uint8_t>(address);
  m.data = std::move(bytes);
  return m;
}

HostProcessor::Message R(int address, size_t length) {
  HostProcessor::Message m;
  m.address7 = static_cast<uint8_t>(address);
  m.read = true;
  m.length = length;
  return m;
}

// The SMBus transactions as the Linux I2C core makes them from I2C messages
// (with the packet error code when `pec`), on the host's bus.
class Smbus {
 public:
  Smbus(HostProcessor& host, int address) : host_(host), address_(address) {}
  void setPec(bool on) { pec_ = on; }

  int quickWrite() { return run(smbus::Kind::Quick, false, 0).status; }
  int writeByte(int value) { return run(smbus::Kind::Byte, false, value).status; }
  int readByte() { return run(smbus::Kind::Byte, true, 0).byteOrError(); }
  int readByteData(int command) { return run(smbus::Kind::ByteData, true, command).byteOrError(); }
  int readWordData(int command) {
    const Done r = run(smbus::Kind::WordData, true, command);
    return r.status < 0 ? r.status : r.data.word;
  }
  int writeByteData(int command, int value) {
    smbus::Data d;
    d.byte = static_cast<uint8_t>(value);
    return run(smbus::Kind::ByteData, false, command, d).status;
  }
  int writeWordData(int command, int value) {
    smbus::Data d;
    d.word = static_cast<uint16_t>(value);
    return run(smbus::Kind::WordData, false, command, d).status;
  }
  int writeBlockData(int command, const std::vector<uint8_t>& block) {
    return run(smbus::Kind::BlockData, false, command, Block(block)).status;
  }
  int writeI2cBlockData(int command, const std::vector<uint8_t>& block) {
    return run(smbus::Kind::I2cBlockData, false, command, Block(block)).status;
  }
  // The count of bytes read into `out`, or the error.
  int readI2cBlockData(int command, size_t length, std::vector<uint8_t>* out) {
    smbus::Data d;
    d.block[0] = static_cast<uint8_t>(length);
    const Done r = run(smbus::Kind::I2cBlockData, true, command, d);
    if (r.status < 0) return r.status;
    out->assign(r.data.block + 1, r.data.block + 1 + r.read);
    return static_cast<int>(out->size());
  }
  int readBlockData(int command, std::vector<uint8_t>* out) {
    const Done r = run(smbus::Kind::BlockData, true, command);
    if (r.status < 0) return r.status;
    out->assign(r.data.block + 1, r.data.block + 1 + r.data.block[0]);
    return static_cast<int>(out->size());
  }

 private:
  HostProcessor& host_;
  int address_;
  bool pec_ = false;

  struct Done {
    int status = 0;
    smbus::Data data;
    size_t read = 0;  // the bytes the last message read
    int byteOrError() const { return status < 0 ? status : data.byte; }
  };

  static smbus::Data Block(const std::vector<uint8_t>& bytes) {
    smbus::Data d;
    d.block[0] = static_cast<uint8_t>(bytes.size() < smbus::kBlockMax ? bytes.size() : smbus::kBlockMax);
    std::memcpy(d.block + 1, bytes.data(), d.block[0]);
    return d;
  }

  Done run(smbus::Kind kind, bool read, int command, const smbus::Data& in = {}) {
    smbus::Transaction t;
    t.address = static_cast<uint16_t>(address_);
    t.pec = pec_;
    t.read = read;
    t.kind = kind;
    t.command = static_cast<uint8_t>(command);
    Done done;
    done.data = in;
    done.status = smbus::Run(t, &done.data, [&](std::vector<smbus::Message>& msgs) {
      std::vector<HostProcessor::Message> bus;
      for (const smbus::Message& m : msgs) {
        HostProcessor::Message h;
        h.address7 = static_cast<uint8_t>(m.address);
        h.read = m.isRead();
        h.countFirst = m.countFirst();
        h.data = m.data;
        h.length = m.length;
        bus.push_back(std::move(h));
      }
      const auto r = host_.transfer(std::move(bus));
      if (!r.ok()) return r.status;
      const int status = smbus::FillReads(r.data, &msgs);
      if (status == 0 && msgs.back().isRead()) done.read = msgs.back().data.size();
      return status;
    });
    return done;
  }
};

}  // namespace

// ---------------------------------------------------------------- i2cget

int I2cGetTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLine c = Begin("i2cget", args, "Vafy", "", kGetUsage, err);
  if (c.exitNow >= 0) return c.exitNow;
  int bus = 0, address = 0;
  if (!BusAndChip(c, 2, kGetUsage, &bus, &address, err)) return 1;
  const size_t n = c.words.size();
  const auto arg = [&c](size_t k) -> const std::string& { return c.words[k]; };
  enum { Byte, ByteData, WordData, Block, I2cBlock } size = Byte;
  long daddress = -1;
  if (n > 2) {
    size = ByteData;
    if (!WholeNumber(arg(2), &daddress) || daddress < 0 || daddress > 0xFF) {
      err << "Error: Data address invalid!\n" << kGetUsage;
      return 1;
    }
  }
  bool pec = false;
  if (n > 3) {
    switch (arg(3).empty() ? '\0' : arg(3)[0]) {
      case 'b': size = ByteData; break;
      case 'w': size = WordData; break;
      case 'c': size = Byte; break;
      case 's': size = Block; break;
      case 'i': size = I2cBlock; break;
      default: err << "Error: Invalid mode!\n" << kGetUsage; return 1;
    }
    pec = arg(3).size() > 1 && arg(3)[1] == 'p';
    if (size == I2cBlock && pec) {
      err << "Error: PEC not supported for I2C block data!\n" << kGetUsage;
      return 1;
    }
  }
  long length = 32;
  if (n > 4) {
    if (size != I2cBlock) {
      err << "Error: Length only valid for I2C block data!\n" << kGetUsage;
      return 1;
    }
    if (!WholeNumber(arg(4), &length) || length < 1 || length > 32) {
      err << "Error: Length invalid!\n" << kGetUsage;
      return 1;
    }
  }
  if (!OpenBus(bus, err)) return 1;

  Smbus smbus(host, address);
  smbus.setPec(pec);
  int res = 0;
  std::vector<uint8_t> block;
  switch (size) {
    case Byte:
      if (daddress >= 0 && smbus.writeByte(static_cast<int>(daddress)) < 0) err << "Warning - write failed\n";
      res = smbus.readByte();
      break;
    case ByteData: res = smbus.readByteData(static_cast<int>(daddress)); break;
    case WordData: res = smbus.readWordData(static_cast<int>(daddress)); break;
    case Block: res = smbus.readBlockData(static_cast<int>(daddress), &block); break;
    case I2cBlock: res = smbus.readI2cBlockData(static_cast<int>(daddress), static_cast<size_t>(length), &block); break;
  }
  if (res < 0) {
    err << "Error: Read failed\n";
    return 2;
  }
  if (size == Block || size == I2cBlock) {
    for (size_t i = 0; i < block.size(); ++i) out << Format("0x%02x%c", block[i], i + 1 == block.size() ? '\n' : ' ');
  } else {
    out << Format(size == WordData ? "0x%04x\n" : "0x%02x\n", static_cast<unsigned>(res));
  }
  return 0;
}

// ---------------------------------------------------------------- i2cset

int I2cSetTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLine c = Begin("i2cset", args, "Vafmry", "m", kSetUsage, err);
  if (c.exitNow >= 0) return c.exitNow;
  const Flags& f = c.f;
  int bus = 0, address = 0;
  if (!BusAndChip(c, 3, kSetUsage, &bus, &address, err)) return 1;
  const size_t n = c.words.size();
  const auto arg = [&c](size_t k) -> const std::string& { return c.words[k]; };
  long daddress = 0;
  if (!WholeNumber(arg(2), &daddress) || daddress < 0 || daddress > 0xFF) {
    err << "Error: Data address invalid!\n" << kSetUsage;
    return 1;
  }
  enum { Byte, ByteData, WordData, Block, I2cBlock } size = ByteData;
  bool pec = false;
  if (n == 3) {
    size = Byte;
  } else if (n == 4) {
    if (arg(3) == "c" || arg(3) == "cp") {
      size = Byte;
      pec = arg(3) == "cp";
    }
  } else {
    const std::string& mode = arg(n - 1);
    const auto invalid = [&] {
      err << "Error: Invalid mode '" << mode << "'!\n" << kSetUsage;
      return 1;
    };
    if (mode.size() > 2 || (mode.size() == 2 && mode[1] != 'p')) return invalid();
    switch (mode.empty() ? '\0' : mode[0]) {
      case 'b': size = ByteData; break;
      case 'w': size = WordData; break;
      case 's': size = Block; break;
      case 'i': size = I2cBlock; break;
      default: return invalid();
    }
    pec = mode.size() == 2;
    if (size == Block || size == I2cBlock) {
      if (pec && size == I2cBlock) {
        err << "Error: PEC not supported for I2C block writes!\n" << kSetUsage;
        return 1;
      }
      if (f.mask != nullptr) {
        err << "Error: Mask not supported for block writes!\n" << kSetUsage;
        return 1;
      }
      if (n > 32 + 4) {
        err << "Error: Too many arguments!\n" << kSetUsage;
        return 1;
      }
    } else if (n != 5) {
      err << "Error: Too many arguments!\n" << kSetUsage;
      return 1;
    }
  }
  long value = -1;
  std::vector<uint8_t> block;
  if (size == ByteData || size == WordData) {
    if (!WholeNumber(arg(3), &value) || value < 0) {
      err << "Error: Data value invalid!\n" << kSetUsage;
      return 1;
    }
    if ((size == ByteData && value > 0xFF) || (size == WordData && value > 0xFFFF)) {
      err << "Error: Data value out of range!\n" << kSetUsage;
      return 1;
    }
  } else if (size == Block || size == I2cBlock) {
    for (size_t k = 3; k + 1 < n; ++k) {
      long v = 0;
      if (!WholeNumber(arg(k), &v) || v < 0) {
        err << "Error: Data value invalid!\n" << kSetUsage;
        return 1;
      }
      if (v > 0xFF) {
        err << "Error: Data value out of range!\n" << kSetUsage;
        return 1;
      }
      block.push_back(static_cast<uint8_t>(v));
    }
  }
  long mask = 0;
  if (f.mask != nullptr) {
    if (!WholeNumber(*f.mask, &mask) || mask == 0) {
      err << "Error: Data value mask invalid!\n" << kSetUsage;
      return 1;
    }
    if (((size == Byte || size == ByteData) && mask > 0xFF) || mask > 0xFFFF) {
      err << "Error: Data value mask out of range!\n" << kSetUsage;
      return 1;
    }
  }
  if (!OpenBus(bus, err)) return 1;

  Smbus smbus(host, address);
  const int cmd = static_cast<int>(daddress);
  if (mask != 0) {
    const int old = size == Byte       ? smbus.readByte()
                    : size == WordData ? smbus.readWordData(cmd)
                                       : smbus.readByteData(cmd);
    if (old < 0) {
      err << "Error: Failed to read old value\n";
      return 1;
    }
    value = (value & mask) | (old & ~mask);
  }
  smbus.setPec(pec);
  int res = 0;
  switch (size) {
    case Byte: res = smbus.writeByte(cmd); break;
    case WordData: res = smbus.writeWordData(cmd, static_cast<int>(value)); break;
    case Block: res = smbus.writeBlockData(cmd, block); break;
    case I2cBlock: res = smbus.writeI2cBlockData(cmd, block); break;
    case ByteData: res = smbus.writeByteData(cmd, static_cast<int>(value)); break;
  }
  if (res < 0) {
    err << "Error: Write failed\n";
    return 1;
  }
  smbus.setPec(false);
  if (!f.readback) return 0;
  int back = 0;
  if (size == Byte) {
    back = smbus.readByte();
    value = daddress;
  } else if (size == WordData) {
    back = smbus.readWordData(cmd);
  } else {
    back = smbus.readByteData(cmd);
  }
  const int width = size == WordData ? 4 : 2;
  if (back < 0) {
    out << "Warning - readback failed\n";
  } else if (back != value) {
    out << Format("Warning - data mismatch - wrote 0x%0*x, read back 0x%0*x\n", width, static_cast<unsigned>(value),
                  width, static_cast<unsigned>(back));
  } else {
    out << Format("Value 0x%0*x written, readback matched\n", width, static_cast<unsigned>(value));
  }
  return 0;
}

// ---------------------------------------------------------------- i2cdump

namespace {

enum class DumpSize { ByteData, WordData, EvenWords, Block, Byte, I2cBlock };

// One cell's text for the character column.
char Printable(int res) {
  if (res < 0) return 'X';
  const int b = res & 0xFF;
  if (b == 0x00 || b == 0xFF) return '.';
  if (b < 32 || b >= 127) return '?';
  return static_cast<char>(b);
}

}  // namespace

int I2cDumpTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLine c = Begin("i2cdump", args, "Vafry", "r", kDumpUsage, err);
  if (c.exitNow >= 0) return c.exitNow;
  const Flags& f = c.f;
  const size_t n = c.words.size();
  const auto arg = [&c](size_t k) -> const std::string& { return c.words[k]; };
  const int bus = NamedBus(c, kDumpUsage, err);
  if (bus < 0) return 1;
  if (n < 2) {
    err << "Error: No address specified!\n" << kDumpUsage;
    return 1;
  }
  const int address = ParseChipAddress(arg(1), f.all, err);
  if (address < 0) {
    err << kDumpUsage;
    return 1;
  }
  DumpSize size = DumpSize::ByteData;
  bool pec = false;
  if (n < 3) {
    err << "No size specified (using byte-data access)\n";
  } else {
    const std::string& m = arg(2);
    const char c = m.empty() ? '\0' : m[0];
    pec = m.size() > 1 && m[1] == 'p';
    if (c == 'b') size = DumpSize::ByteData;
    else if (c == 'w') size = DumpSize::WordData;
    else if (c == 'W') size = DumpSize::EvenWords;
    else if (c == 's') size = DumpSize::Block;
    else if (c == 'c') size = DumpSize::Byte;
    else if (m == "i") size = DumpSize::I2cBlock;
    else {
      err << "Error: Invalid mode!\n" << kDumpUsage;
      return 1;
    }
    if (c == 'W' || m == "i") pec = false;
    if (size == DumpSize::Block) err << "SMBus block mode is deprecated, please use i2cget instead\n";
  }
  if (n > 3) {
    // Banked chips are not on this board: a bank other than 0 is refused.
    long bank = 0;
    if (!WholeNumber(arg(3), &bank) || size == DumpSize::Block || bank != 0 || n > 4) {
      err << "Error: Invalid bank number!\n" << kDumpUsage;
      return 1;
    }
  }
  long first = 0x00, last = 0xFF;
  if (f.range != nullptr) {
    const std::string& r = *f.range;
    char* end = nullptr;
    first = std::strtol(r.c_str(), &end, 0);
    bool bad = end == r.c_str() || *end != '-' || first < 0 || first > 0xFF;
    if (!bad) {
      const char* second = end + 1;
      last = std::strtol(second, &end, 0);
      bad = end == second || *end != '\0' || last < first || last > 0xFF;
    }
    if (bad) {
      err << "Error: Invalid range parameter!\n";
      return 1;
    }
    if (size == DumpSize::Block || (size == DumpSize::EvenWords && ((first & 1) != 0 || (last & 1) == 0))) {
      err << "Error: Range parameter not compatible with selected mode!\n";
      return 1;
    }
  }
  if (!OpenBus(bus, err)) return 1;

  Smbus smbus(host, address);
  smbus.setPec(pec);
  int block[256 + 32];
  for (int& b : block) b = 0;
  if (size == DumpSize::I2cBlock) {
    int res = 0;
    for (int at = static_cast<int>(first); at <= last;) {
      std::vector<uint8_t> chunk;
      res = smbus.readI2cBlockData(at & 0xFF, 32, &chunk);
      if (res <= 0) break;
      for (int k = 0; k < res; ++k) block[at + k] = chunk[static_cast<size_t>(k)];
      at += res;
    }
    if (res <= 0) {
      err << "Error: Block read failed, return code " << res << "\n";
      return 1;
    }
  }
  if (size == DumpSize::Block) {
    std::vector<uint8_t> got;
    const int res = smbus.readBlockData(0, &got);
    if (res <= 0) {
      err << "Error: Block read failed, return code " << res << "\n";
      return 1;
    }
    for (int k = 0; k < res; ++k) block[k] = got[static_cast<size_t>(k)];
    last = res - 1;
  }
  if (size == DumpSize::Byte) {
    const int res = smbus.writeByte(static_cast<int>(first));
    if (res != 0) {
      err << "Error: Write start address failed, return code " << res << "\n";
      return 1;
    }
  }
  if (size == DumpSize::WordData) {
    out << "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n";
    for (int row = 0; row < 256; row += 8) {
      if (row / 8 < first / 8) continue;
      if (row / 8 > last / 8) break;
      out << Format("%02x: ", row);
      for (int j = 0; j < 8; ++j) {
        if (row + j < first || row + j > last) {
          out << "     ";
          continue;
        }
        const int res = smbus.readWordData(row + j);
        out << (res < 0 ? std::string("XXXX ") : Format("%04x ", static_cast<unsigned>(res)));
      }
      out << "\n";
    }
    return 0;
  }
  out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
  for (int row = 0; row < 256; row += 16) {
    if (row / 16 < first / 16) continue;
    if (row / 16 > last / 16) break;
    out << Format("%02x: ", row);
    for (int j = 0; j < 16; ++j) {
      const int at = row + j;
      if (at < first || at > last) {
        out << "   ";
        continue;
      }
      if (size == DumpSize::ByteData) {
        block[at] = smbus.readByteData(at);
      } else if (size == DumpSize::EvenWords) {
        if ((j & 1) == 0) {
          const int res = smbus.readWordData(at);
          block[at] = res < 0 ? res : (res & 0xFF);
          block[at + 1] = res < 0 ? res : (res >> 8);
        }
      } else if (size == DumpSize::Byte) {
        block[at] = smbus.readByte();
      }
      out << (block[at] < 0 ? std::string("XX ") : Format("%02x ", static_cast<unsigned>(block[at] & 0xFF)));
    }
    out << "   ";
    for (int j = 0; j < 16; ++j) {
      const int at = row + j;
      if (size == DumpSize::Block && at > last) break;  // a block's text ends with the block
      out << ((at < first || at > last) ? ' ' : Printable(block[at]));
    }
    out << "\n";
  }
  return 0;
}

// ---------------------------------------------------------------- i2ctransfer

int I2cTransferTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLine c = Begin("i2ctransfer", args, "Vafvy", "", kTransferUsage, err);
  if (c.exitNow >= 0) return c.exitNow;
  const Flags& f = c.f;
  const std::vector<std::string>& words = c.words;
  size_t i = 0;
  if (words.empty()) {
    err << kTransferUsage;
    return 1;
  }
  const int bus = LookupBus(words[i++], err);
  if (bus < 0) {
    err << kTransferUsage;
    return 1;
  }
  if (!OpenBus(bus, err)) return 1;

  // DESC [DATA]...: a write message takes LENGTH data words; a value
  // ending in = repeats, + counts up, - counts down for the rest.
  Msgs msgs;
  int address = -1;
  bool wantData = false;
  size_t filled = 0;
  const auto faulty = [&](const std::string& word) {
    err << "Error: faulty argument is '" << word << "'\n";
    return 1;
  };
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!wantData) {
      if (msgs.size() >= 42) {
        err << "Error: Too many messages (max: 42)\n";
        return 1;
      }
      if (word.empty() || (word[0] != 'r' && word[0] != 'w')) {
        err << "Error: Invalid direction\n";
        return faulty(word);
      }
      const bool read = word[0] == 'r';
      const char* p = word.c_str() + 1;
      bool countFirst = false;
      unsigned long length = 0;
      char* end = nullptr;
      if (read && *p == '?') {
        countFirst = true;
        end = const_cast<char*>(p + 1);
      } else {
        length = std::strtoul(p, &end, 0);
        if (end == p || length > 0xFFFF) {
          err << "Error: Length invalid\n";
          return faulty(word);
        }
      }
      if (*end != '\0') {
        if (*end != '@') {
          err << "Error: Unknown separator after length\n";
          return faulty(word);
        }
        address = ParseChipAddress(end + 1, f.all, err);
        if (address < 0) return faulty(word);
      } else if (address < 0) {
        err << "Error: No address given\n";
        return faulty(word);
      }
      HostProcessor::Message m = read ? R(address, length) : W(address, {});
      m.countFirst = countFirst;
      msgs.push_back(m);
      if (!read && length > 0) {
        wantData = true;
        filled = 0;
        msgs.back().data.reserve(length);
        msgs.back().length = length;  // the bytes still to come
      }
      continue;
    }
    HostProcessor::Message& m = msgs.back();
    char* end = nullptr;
    const unsigned long value = std::strtoul(word.c_str(), &end, 0);
    if (end == word.c_str() || value > 0xFF ||
        (*end != '\0' && (std::strchr("=+-", *end) == nullptr || end[1] != '\0'))) {
      err << "Error: Invalid data byte\n";
      return faulty(word);
    }
    uint8_t v = static_cast<uint8_t>(value);
    m.data.push_back(v);
    ++filled;
    if (*end != '\0') {
      while (filled < m.length) {
        if (*end == '+') ++v;
        else if (*end == '-') --v;
        m.data.push_back(v);
        ++filled;
      }
    }
    if (filled == m.length) {
      m.length = 0;
      wantData = false;
    }
  }
  if (wantData || msgs.empty()) {
    err << "Error: Incomplete message\n";
    return 1;
  }
  const auto r = host.transfer(msgs);
  if (!r.ok()) {
    err << "Error: Sending messages failed: " << std::strerror(-r.status) << "\n";
    return 1;
  }
  size_t next = 0;
  for (size_t k = 0; k < msgs.size(); ++k) {
    const auto& m = msgs[k];
    const size_t length = m.read ? (m.countFirst ? 1u + r.data.at(next) : m.length) : m.data.size();
    const uint8_t* buf = m.read ? r.data.data() + next : m.data.data();
    if (m.read) next += length;
    if (f.verbose) out << Format("msg %zu: addr 0x%02x, %s, len %zu", k, m.address7, m.read ? "read" : "write", length);
    if (length > 0 && (m.read || f.verbose)) {
      if (f.verbose) out << ", buf ";
      for (size_t j = 0; j < length; ++j) out << Format("0x%02x%s", buf[j], j + 1 == length ? "" : " ");
    }
    if (f.verbose || (m.read && length > 0)) out << "\n";
  }
  return 0;
}

// ---------------------------------------------------------------- i2cdetect

int I2cDetectTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLine c = Begin("i2cdetect", args, "FVaqrly", "", kDetectUsage, err);
  if (c.exitNow >= 0) return c.exitNow;
  const Flags& f = c.f;
  if (f.modesClash) {
    err << "Error: Different modes specified!\n";
    return 1;
  }
  if (f.list) return 0;  // no adapters are listed: the simulated bus has no sysfs entry
  const size_t n = c.words.size();
  const auto arg = [&c](size_t k) -> const std::string& { return c.words[k]; };
  const int bus = NamedBus(c, kDetectUsage, err);
  if (bus < 0) return 1;
  long first = f.all ? 0x00 : 0x08, last = f.all ? 0x7F : 0x77;
  if (n > 1) {
    if (n < 3) {
      err << kDetectUsage;
      return 1;
    }
    // FIRST, then LAST, each within [first, last] as they stand ("argment" as the tool spells it).
    const auto limit = [&](const std::string& word, const char* name, long* into) {
      long v = 0;
      if (!WholeNumber(word, &v)) {
        err << "Error: " << name << " argment not a number!\n" << kDetectUsage;
        return false;
      }
      if (v < first || v > last) {
        err << "Error: " << name << Format(" argument out of range (0x%02lx-0x%02lx)!\n", first, last) << kDetectUsage;
        return false;
      }
      *into = v;
      return true;
    };
    if (!limit(arg(1), "FIRST", &first) || !limit(arg(2), "LAST", &last)) return 1;
  }
  if (!OpenBus(bus, err)) return 1;
  if (f.functionality) {
    static const char* const kNames[] = {"I2C",
                                         "SMBus Quick Command",
                                         "SMBus Send Byte",
                                         "SMBus Receive Byte",
                                         "SMBus Write Byte",
                                         "SMBus Read Byte",
                                         "SMBus Write Word",
                                         "SMBus Read Word",
                                         "SMBus Process Call",
                                         "SMBus Block Write",
                                         "SMBus Block Read",
                                         "SMBus Block Process Call",
                                         "SMBus PEC",
                                         "I2C Block Write",
                                         "I2C Block Read"};
    out << "Functionalities implemented by /dev/i2c-" << bus << ":\n";
    for (const char* name : kNames) out << Format("%-32s yes\n", name);
    return 0;
  }
  out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  for (int row = 0; row < 128; row += 16) {
    out << Format("%02x: ", row);
    for (int j = 0; j < 16; ++j) {
      const int at = row + j;
      if (at < first || at > last) {
        out << "   ";
        continue;
      }
      // As i2cdetect's default: a read where a quick write could harm the
      // chip (0x30-0x37, 0x50-0x5f), a quick write elsewhere.
      const bool readProbe =
          f.mode == 'r' || (f.mode == 0 && ((at >= 0x30 && at <= 0x37) || (at >= 0x50 && at <= 0x5F)));
      Smbus smbus(host, at);
      const int res = readProbe ? smbus.readByte() : smbus.quickWrite();
      out << (res < 0 ? std::string("-- ") : Format("%02x ", at));
    }
    out << "\n";
  }
  return 0;
}

// ---------------------------------------------------------------- unlock

int UnlockWindowTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "Usage: unlock\n";
    return 1;
  }
  HostWindowClient window(host);
  uint32_t key = 0;
  if (!window.readKey(&key)) {
    err << "Error: Read failed\n";
    return 2;
  }
  if (!window.answerKey(key).ok()) {
    err << "Error: Write failed\n";
    return 1;
  }
  out << Format("write unlock: key 0x%08x written back, valid for %d ms\n", static_cast<unsigned>(key),
                static_cast<int>(kSecureKeyLifeMs));
  return 0;
}

}  // namespace sim
