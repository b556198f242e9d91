#include "host_i2c_tools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_processor.h"
#include "host_window_client.h"

namespace sim {

namespace {

using Msgs = std::vector<HostProcessor::Message>;

std::string Hex(unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", width, value);
  return buf;
}

// ---------------------------------------------------------------- command line

struct CommandLine {
  bool yes = false, force = false, allAddresses = false, readback = false, verbose = false, version = false;
  std::string mask, range;
  std::vector<std::string> positional;
  char badOption = 0;
};

// getopt-like: flags anywhere (GNU permutation), `withArgument` lists the
// options that take a value.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& allowed,
                             const std::string& withArgument) {
  CommandLine cl;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      cl.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (allowed.find(c) == std::string::npos) {
        cl.badOption = c;
        return cl;
      }
      if (withArgument.find(c) != std::string::npos) {
        std::string value = a.substr(k + 1);
        if (value.empty()) {
          if (i + 1 >= args.size()) {
            cl.badOption = c;
            return cl;
          }
          value = args[++i];
        }
        if (c == 'm') cl.mask = value;
        if (c == 'r') cl.range = value;
        break;
      }
      switch (c) {
        case 'y': cl.yes = true; break;
        case 'f': cl.force = true; break;
        case 'a': cl.allAddresses = true; break;
        case 'r': cl.readback = true; break;
        case 'v': cl.verbose = true; break;
        case 'V': cl.version = true; break;
        default: break;
      }
    }
  }
  return cl;
}

bool ParseLong(const std::string& s, int base, long* value) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, base);
  if (*end != '\0' || errno != 0) return false;
  *value = v;
  return true;
}

// The only bus of the host that the board wires is bus 1.
bool OpenBus(const std::string& arg, std::ostream& err) {
  long bus = 0;
  if (!ParseLong(arg, 0, &bus) || bus < 0) {
    err << "Error: I2C bus name doesn't match any bus present!\n";
    return false;
  }
  if (bus != kHostI2cBus) {
    err << "Error: Could not open file `/dev/i2c-" << bus << "' or `/dev/i2c/" << bus
        << "': No such file or directory\n";
    return false;
  }
  return true;
}

int ParseChipAddress(const std::string& arg, bool all, std::ostream& err) {
  long address = 0;
  if (!ParseLong(arg, 16, &address)) {
    err << "Error: Chip address is not a number!\n";
    return -1;
  }
  const long lo = all ? 0x00 : 0x08, hi = all ? 0x7F : 0x77;
  if (address < lo || address > hi) {
    err << "Error: Chip address out of range (" << Hex(lo, 2) << "-" << Hex(hi, 2) << ")!\n";
    return -1;
  }
  return static_cast<int>(address);
}

// ---------------------------------------------------------------- SMBus over I2C messages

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

int ReadByteData(HostProcessor& host, int address, int command) {
  const auto r = host.transfer({W(address, {static_cast<uint8_t>(command)}), R(address, 1)});
  return r.ok() ? r.data.at(0) : r.status;
}

int ReadWordData(HostProcessor& host, int address, int command) {
  const auto r = host.transfer({W(address, {static_cast<uint8_t>(command)}), R(address, 2)});
  return r.ok() ? (r.data.at(0) | (r.data.at(1) << 8)) : r.status;
}

int ReadByte(HostProcessor& host, int address) {
  const auto r = host.transfer({R(address, 1)});
  return r.ok() ? r.data.at(0) : r.status;
}

int WriteByte(HostProcessor& host, int address, int value) {
  return host.transfer({W(address, {static_cast<uint8_t>(value)})}).status;
}

int ReadI2cBlock(HostProcessor& host, int address, int command, size_t length, std::vector<uint8_t>* out) {
  const auto r = host.transfer({W(address, {static_cast<uint8_t>(command)}), R(address, length)});
  if (!r.ok()) return r.status;
  *out = r.data;
  return static_cast<int>(r.data.size());
}

}  // namespace

// ---------------------------------------------------------------- i2cget

int I2cGetTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static const char* kUsage =
      "Usage: i2cget [-f] [-y] [-a] I2CBUS CHIP-ADDRESS [DATA-ADDRESS [MODE [LENGTH]]]\n"
      "  MODE is one of: b (read byte data, default), w (read word data), c (write byte/read byte), "
      "i (read I2C block data)\n";
  const CommandLine cl = ParseCommandLine(args, "Vafhy", "");
  if (cl.badOption != 0 || cl.positional.size() < 2 || cl.positional.size() > 5) {
    err << kUsage;
    return 1;
  }
  if (cl.version) {
    err << "i2cget version 4.3\n";
    return 0;
  }
  const int address = ParseChipAddress(cl.positional[1], cl.allAddresses, err);
  if (address < 0) {
    err << kUsage;
    return 1;
  }
  enum { Byte, ByteData, WordData, I2cBlock } size = Byte;
  long daddress = -1;
  if (cl.positional.size() > 2) {
    size = ByteData;
    if (!ParseLong(cl.positional[2], 0, &daddress) || daddress < 0 || daddress > 0xFF) {
      err << "Error: Data address invalid!\n" << kUsage;
      return 1;
    }
  }
  if (cl.positional.size() > 3) {
    switch (cl.positional[3][0]) {
      case 'b': size = ByteData; break;
      case 'w': size = WordData; break;
      case 'c': size = Byte; break;
      case 'i': size = I2cBlock; break;
      case 's': err << "Error: Adapter does not have SMBus block read capability\n"; return 1;
      default: err << "Error: Invalid mode!\n" << kUsage; return 1;
    }
  }
  long length = 32;
  if (cl.positional.size() > 4) {
    if (size != I2cBlock) {
      err << "Error: Length only valid for I2C block data!\n" << kUsage;
      return 1;
    }
    if (!ParseLong(cl.positional[4], 0, &length) || length < 1 || length > 32) {
      err << "Error: Length invalid!\n" << kUsage;
      return 1;
    }
  }
  if (!OpenBus(cl.positional[0], err)) return 1;

  int res = 0;
  std::vector<uint8_t> block;
  switch (size) {
    case Byte:
      if (daddress >= 0 && WriteByte(host, address, static_cast<int>(daddress)) < 0) err << "Warning - write failed\n";
      res = ReadByte(host, address);
      break;
    case ByteData: res = ReadByteData(host, address, static_cast<int>(daddress)); break;
    case WordData: res = ReadWordData(host, address, static_cast<int>(daddress)); break;
    case I2cBlock: res = ReadI2cBlock(host, address, static_cast<int>(daddress), static_cast<size_t>(length), &block); break;
  }
  if (res < 0) {
    err << "Error: Read failed\n";
    return 2;
  }
  if (size == I2cBlock) {
    for (size_t i = 0; i < block.size(); ++i) out << (i ? " " : "") << Hex(block[i], 2);
    out << "\n";
  } else {
    out << Hex(static_cast<unsigned>(res), size == WordData ? 4 : 2) << "\n";
  }
  return 0;
}

// ---------------------------------------------------------------- i2cset

namespace {

enum class SetSize { Byte, ByteData, WordData, I2cBlock };

struct SetRequest {
  int address = 0;
  int cmd = 0;  // the data address
  SetSize size = SetSize::ByteData;
  long value = 0;
  long mask = 0;  // 0: none
  std::vector<uint8_t> block;
};

// The mode from the positional arguments (bus, chip, data address, values..., mode).
bool ParseSetMode(const std::vector<std::string>& p, bool masked, const char* usage, SetSize* size,
                  std::ostream& err) {
  const std::string& last = p.back();
  if (p.size() == 3) {
    *size = SetSize::Byte;
    return true;
  }
  if (p.size() == 4) {
    *size = (last == "c") ? SetSize::Byte : SetSize::ByteData;
    return true;
  }
  if (last.size() > 1) {
    err << "Error: Invalid mode '" << last << "'!\n" << usage;
    return false;
  }
  switch (last[0]) {
    case 'b': *size = SetSize::ByteData; break;
    case 'w': *size = SetSize::WordData; break;
    case 'i': *size = SetSize::I2cBlock; break;
    case 's': err << "Error: Adapter does not have SMBus block write capability\n"; return false;
    default: err << "Error: Invalid mode '" << last << "'!\n" << usage; return false;
  }
  if (*size != SetSize::I2cBlock && p.size() != 5) {
    err << "Error: Too many arguments!\n" << usage;
    return false;
  }
  if (*size == SetSize::I2cBlock && masked) {
    err << "Error: Mask not supported for block writes!\n" << usage;
    return false;
  }
  return true;
}

// The value (byte or word data) or the block's bytes, and the mask.
bool ParseSetValues(const CommandLine& cl, const char* usage, SetRequest* rq, std::ostream& err) {
  const auto& p = cl.positional;
  if (rq->size == SetSize::ByteData || rq->size == SetSize::WordData) {
    if (!ParseLong(p[3], 0, &rq->value) || rq->value < 0) {
      err << "Error: Data value invalid!\n" << usage;
      return false;
    }
    if ((rq->size == SetSize::ByteData && rq->value > 0xFF) || rq->value > 0xFFFF) {
      err << "Error: Data value out of range!\n" << usage;
      return false;
    }
  } else if (rq->size == SetSize::I2cBlock) {
    for (size_t i = 3; i + 1 < p.size(); ++i) {
      long v = 0;
      if (!ParseLong(p[i], 0, &v) || v < 0) {
        err << "Error: Data value invalid!\n" << usage;
        return false;
      }
      if (v > 0xFF) {
        err << "Error: Data value out of range!\n" << usage;
        return false;
      }
      rq->block.push_back(static_cast<uint8_t>(v));
    }
  }
  if (cl.mask.empty()) return true;
  if (!ParseLong(cl.mask, 0, &rq->mask) || rq->mask == 0) {
    err << "Error: Data value mask invalid!\n" << usage;
    return false;
  }
  if (((rq->size == SetSize::Byte || rq->size == SetSize::ByteData) && rq->mask > 0xFF) || rq->mask > 0xFFFF) {
    err << "Error: Data value mask out of range!\n" << usage;
    return false;
  }
  return true;
}

// The register's value as the mode reads it (negative: the error).
int ReadSetRegister(HostProcessor& host, const SetRequest& rq) {
  return rq.size == SetSize::Byte       ? ReadByte(host, rq.address)
         : rq.size == SetSize::WordData ? ReadWordData(host, rq.address, rq.cmd)
                                        : ReadByteData(host, rq.address, rq.cmd);
}

int WriteSetRegister(HostProcessor& host, const SetRequest& rq) {
  const auto cmd = static_cast<uint8_t>(rq.cmd);
  switch (rq.size) {
    case SetSize::Byte: return WriteByte(host, rq.address, static_cast<int>(rq.value));
    case SetSize::ByteData: return host.transfer({W(rq.address, {cmd, static_cast<uint8_t>(rq.value)})}).status;
    case SetSize::WordData:
      return host
          .transfer({W(rq.address, {cmd, static_cast<uint8_t>(rq.value & 0xFF), static_cast<uint8_t>(rq.value >> 8)})})
          .status;
    case SetSize::I2cBlock: {
      std::vector<uint8_t> bytes{cmd};
      bytes.insert(bytes.end(), rq.block.begin(), rq.block.end());
      return host.transfer({W(rq.address, bytes)}).status;
    }
  }
  return 0;
}

}  // namespace

int I2cSetTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static const char* kUsage =
      "Usage: i2cset [-f] [-y] [-m MASK] [-r] [-a] I2CBUS CHIP-ADDRESS DATA-ADDRESS [VALUE] ... [MODE]\n"
      "  MODE is one of: c (byte, no value), b (byte data, default), w (word data), "
      "i (I2C block data)\n";
  const CommandLine cl = ParseCommandLine(args, "Vafhm:ry", "m");
  if (cl.badOption != 0 || cl.positional.size() < 3) {
    err << kUsage;
    return 1;
  }
  if (cl.version) {
    err << "i2cset version 4.3\n";
    return 0;
  }
  const auto& p = cl.positional;
  SetRequest rq;
  rq.address = ParseChipAddress(p[1], cl.allAddresses, err);
  if (rq.address < 0) {
    err << kUsage;
    return 1;
  }
  long daddress = 0;
  if (!ParseLong(p[2], 0, &daddress) || daddress < 0 || daddress > 0xFF) {
    err << "Error: Data address invalid!\n" << kUsage;
    return 1;
  }
  rq.cmd = static_cast<int>(daddress);
  rq.value = daddress;
  if (!ParseSetMode(p, !cl.mask.empty(), kUsage, &rq.size, err)) return 1;
  if (!ParseSetValues(cl, kUsage, &rq, err)) return 1;
  if (!OpenBus(p[0], err)) return 1;

  if (rq.mask != 0) {
    const int old = ReadSetRegister(host, rq);
    if (old < 0) {
      err << "Error: Failed to read old value\n";
      return 1;
    }
    rq.value = (rq.value & rq.mask) | (old & ~rq.mask);
  }
  if (WriteSetRegister(host, rq) < 0) {
    err << "Error: Write failed\n";
    return 1;
  }
  if (!cl.readback || rq.size == SetSize::I2cBlock) return 0;
  const int back = ReadSetRegister(host, rq);
  const int width = rq.size == SetSize::WordData ? 4 : 2;
  if (back < 0) {
    out << "Warning - readback failed\n";
  } else if (back != rq.value) {
    out << "Warning - data mismatch - wrote " << Hex(static_cast<unsigned>(rq.value), width) << ", read back "
        << Hex(static_cast<unsigned>(back), width) << "\n";
  } else {
    out << "Value " << Hex(static_cast<unsigned>(rq.value), width) << " written, readback matched\n";
  }
  return 0;
}

// ---------------------------------------------------------------- i2cdump

namespace {

enum class DumpSize { ByteData, WordData, Byte, I2cBlock };

struct DumpRequest {
  int address = 0;
  DumpSize size = DumpSize::ByteData;
  long first = 0, last = 0xFF;
};

// Chip address, mode and range; false after the message (the exit code is 1).
bool ParseDumpRequest(const CommandLine& cl, const char* usage, DumpRequest* rq, std::ostream& err) {
  const auto& p = cl.positional;
  if (p.empty()) {
    err << "Error: No i2c-bus specified!\n" << usage;
    return false;
  }
  if (p.size() < 2) {
    err << "Error: No address specified!\n" << usage;
    return false;
  }
  rq->address = ParseChipAddress(p[1], cl.allAddresses, err);
  if (rq->address < 0) {
    err << usage;
    return false;
  }
  if (p.size() < 3) {
    err << "No size specified (using byte-data access)\n";
  } else if (p[2][0] == 'b') {
    rq->size = DumpSize::ByteData;
  } else if (p[2][0] == 'w') {
    rq->size = DumpSize::WordData;
  } else if (p[2][0] == 'c') {
    rq->size = DumpSize::Byte;
  } else if (p[2] == "i") {
    rq->size = DumpSize::I2cBlock;
  } else if (p[2][0] == 's') {
    err << "SMBus block mode is no longer supported, please use i2cget instead\n";
    return false;
  } else {
    err << "Error: Invalid mode!\n" << usage;
    return false;
  }
  if (p.size() > 3) {
    err << "Error: Invalid bank number!\n" << usage;
    return false;
  }
  if (!cl.range.empty()) {
    const size_t dash = cl.range.find('-', 1);
    if (dash == std::string::npos || !ParseLong(cl.range.substr(0, dash), 0, &rq->first) || rq->first < 0 ||
        rq->first > 0xFF || !ParseLong(cl.range.substr(dash + 1), 0, &rq->last) || rq->last < rq->first ||
        rq->last > 0xFF) {
      err << "Error: Invalid range parameter!\n";
      return false;
    }
  }
  return true;
}

// The hexadecimal part of the row at `row` (reading each cell as the mode
// does, into `block`, a negative entry for a failed read), then its text part.
void DumpRow(HostProcessor& host, const DumpRequest& rq, int row, int* block, std::ostream& out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x: ", row);
  out << buf;
  const bool word = rq.size == DumpSize::WordData;
  for (int j = 0; j < 16; ++j) {
    const int at = row + j;
    if (at < rq.first || at > rq.last) {
      out << "   ";
      if (word) {
        out << "   ";
        ++j;
      }
      continue;
    }
    int res = 0;
    if (rq.size == DumpSize::ByteData) {
      block[at] = res = ReadByteData(host, rq.address, at);
    } else if (word) {
      res = ReadWordData(host, rq.address, at);
      block[at] = res < 0 ? res : (res & 0xFF);
      block[at + 1] = res < 0 ? res : (res >> 8);
    } else if (rq.size == DumpSize::Byte) {
      block[at] = res = ReadByte(host, rq.address);
    } else {
      res = block[at];
    }
    if (res < 0) {
      out << "XX ";
      if (word) out << "XX ";
    } else {
      std::snprintf(buf, sizeof buf, "%02x ", block[at] & 0xFF);
      out << buf;
      if (word) {
        std::snprintf(buf, sizeof buf, "%02x ", block[at + 1] & 0xFF);
        out << buf;
      }
    }
    if (word) ++j;
  }
  out << "   ";
  for (int j = 0; j < 16; ++j) {
    const int at = row + j;
    if (at < rq.first || at > rq.last) {
      out << " ";
      continue;
    }
    const int res = block[at];
    if (res < 0) {
      out << "X";
    } else if ((res & 0xFF) == 0x00 || (res & 0xFF) == 0xFF) {
      out << ".";
    } else if ((res & 0xFF) < 32 || (res & 0xFF) >= 127) {
      out << "?";
    } else {
      out << static_cast<char>(res & 0xFF);
    }
  }
  out << "\n";
}

}  // namespace

int I2cDumpTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static const char* kUsage =
      "Usage: i2cdump [-f] [-y] [-r FIRST-LAST] [-a] I2CBUS ADDRESS [MODE]\n"
      "  MODE is one of: b (byte, default), w (word), c (consecutive byte), i (I2C block)\n";
  const CommandLine cl = ParseCommandLine(args, "Vafhr:y", "r");
  if (cl.badOption != 0) {
    err << kUsage;
    return 1;
  }
  if (cl.version) {
    err << "i2cdump version 4.3\n";
    return 0;
  }
  DumpRequest rq;
  if (!ParseDumpRequest(cl, kUsage, &rq, err)) return 1;
  if (!OpenBus(cl.positional[0], err)) return 1;

  int block[256 + 32];
  for (int& b : block) b = 0;
  if (rq.size == DumpSize::I2cBlock) {
    int res = 0;
    for (int at = static_cast<int>(rq.first); at <= rq.last;) {
      std::vector<uint8_t> chunk;
      res = ReadI2cBlock(host, rq.address, at & 0xFF, 32, &chunk);
      if (res <= 0) break;
      for (int k = 0; k < res; ++k) block[at + k] = chunk[static_cast<size_t>(k)];
      at += res;
    }
    if (res <= 0) {
      err << "Error: Block read failed, return code " << res << "\n";
      return 1;
    }
  }
  if (rq.size == DumpSize::Byte) {
    const int res = WriteByte(host, rq.address, static_cast<int>(rq.first));
    if (res != 0) {
      err << "Error: Write start address failed, return code " << res << "\n";
      return 1;
    }
  }
  out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
  for (int row = 0; row < 256; row += 16) {
    if (row / 16 < rq.first / 16) continue;
    if (row / 16 > rq.last / 16) break;
    DumpRow(host, rq, row, block, out);
  }
  return 0;
}

// ---------------------------------------------------------------- i2ctransfer

namespace {

// The data bytes of a write message of `length` bytes from p[*i] on; a value
// ending in = repeats, + counts up, - counts down for the rest.
bool ParseTransferData(const std::vector<std::string>& p, size_t* i, long length, const char* usage,
                       std::vector<uint8_t>* data, std::ostream& err) {
  long value = 0;
  char suffix = 0;
  for (long k = 0; k < length; ++k) {
    if (suffix == 0) {
      if (*i >= p.size()) {
        err << "Error: Too few data values\n" << usage;  // the message is incomplete
        return false;
      }
      std::string word = p[(*i)++];
      if (!word.empty() && (word.back() == '=' || word.back() == '+' || word.back() == '-')) {
        suffix = word.back();
        word.pop_back();
      }
      if (!ParseLong(word, 0, &value) || value < 0 || value > 0xFF) {
        err << "Error: Invalid data byte\n" << usage;
        return false;
      }
    } else if (suffix == '+') {
      value = (value + 1) & 0xFF;
    } else if (suffix == '-') {
      value = (value - 1) & 0xFF;
    }
    data->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// The messages after the bus argument: DESC [DATA] ...; an address given
// once holds for the messages after it.
bool ParseTransferMessages(const CommandLine& cl, const char* usage, Msgs* msgs, std::ostream& err) {
  const auto& p = cl.positional;
  int address = -1;
  size_t i = 1;
  while (i < p.size()) {
    const std::string& desc = p[i++];
    if (desc.empty() || (desc[0] != 'r' && desc[0] != 'w')) {
      err << "Error: Invalid direction\n" << usage;
      return false;
    }
    const bool read = desc[0] == 'r';
    const size_t at = desc.find('@');
    long length = 0;
    if (!ParseLong(desc.substr(1, at == std::string::npos ? std::string::npos : at - 1), 0, &length) ||
        length < 0 || length > 0xFFFF) {
      err << "Error: Length invalid\n" << usage;
      return false;
    }
    if (at != std::string::npos) {
      address = ParseChipAddress(desc.substr(at + 1), cl.allAddresses, err);
      if (address < 0) {
        err << usage;
        return false;
      }
    } else if (address < 0) {
      err << "Error: No address given\n" << usage;
      return false;
    }
    if (msgs->size() >= 42) {
      err << "Error: Too many messages (max: 42)\n";
      return false;
    }
    if (read) {
      msgs->push_back(R(address, static_cast<size_t>(length)));
      continue;
    }
    std::vector<uint8_t> data;
    if (!ParseTransferData(p, &i, length, usage, &data, err)) return false;
    msgs->push_back(W(address, data));
  }
  return true;
}

}  // namespace

int I2cTransferTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  static const char* kUsage =
      "Usage: i2ctransfer [-f] [-y] [-v] [-a] I2CBUS DESC [DATA] [DESC [DATA]]...\n"
      "  DESC describes the transfer in the form: {r|w}LENGTH[@address]\n"
      "  DATA are LENGTH bytes for a write message; a value may end in = (fixed), + (increase) or - "
      "(decrease)\n";
  const CommandLine cl = ParseCommandLine(args, "Vafhvy", "");
  if (cl.badOption != 0) {
    err << kUsage;
    return 1;
  }
  if (cl.version) {
    err << "i2ctransfer version 4.3\n";
    return 0;
  }
  const auto& p = cl.positional;
  if (p.size() < 2) {
    err << "Error: No i2c-bus specified!\n" << kUsage;
    return 1;
  }
  Msgs msgs;
  if (!ParseTransferMessages(cl, kUsage, &msgs, err)) return 1;
  if (msgs.empty()) {
    err << "Error: No messages\n" << kUsage;
    return 1;
  }
  if (!OpenBus(p[0], err)) return 1;

  const auto r = host.transfer(msgs);
  if (!r.ok()) {
    err << "Error: Sending messages failed: " << std::strerror(-r.status) << "\n";
    return 1;
  }
  size_t next = 0;
  for (const auto& m : msgs) {
    if (!m.read || m.length == 0) continue;
    for (size_t k = 0; k < m.length; ++k) {
      out << (k ? " " : "") << Hex(r.data.at(next++), 2);
    }
    out << "\n";
  }
  return 0;
}

// ---------------------------------------------------------------- unlock

int UnlockWindowTool(HostProcessor& host, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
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
  char buf[80];
  std::snprintf(buf, sizeof buf, "write unlock: key 0x%08x written back, valid for %d ms\n", static_cast<unsigned>(key),
                static_cast<int>(kSecureKeyLifeMs));
  out << buf;
  return 0;
}

}  // namespace sim
