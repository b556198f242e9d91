#include "eeprom_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/EELogLayout.h"
#include "store/RestartReason.h"
#include "supervision/KernelWatchdog.h"

namespace eeprom_log {

namespace {

static_assert(kEeSize == 256, "the decoder holds the whole store");

bool IsText(const std::string& data) {
  for (unsigned char c : data) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexByte(const std::string& s, size_t at, int* v) {
  if (at + 2 > s.size()) return false;
  const int hi = HexDigit(s[at]), lo = HexDigit(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  *v = hi * 16 + lo;
  return true;
}

// A line as captured: board-sim's "[SECONDS] " stamp and the monitor's
// "< " (what the port sent) are taken off; trailing blanks and CR too.
std::string Payload(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t at = 0;
  if (at < line.size() && line[at] == '[') {
    const size_t close = line.find(']');
    if (close != std::string::npos) {
      at = close + 1;
      while (at < line.size() && line[at] == ' ') ++at;
    }
  }
  if (line.compare(at, 2, "< ") == 0) at += 2;
  return line.substr(at);
}

enum class RowKind { None, Row, Damaged };

// "00: 01 1B 01 78 ..." : the row's offset and its bytes (all of them, also
// past 16). None: the line is no dump row. Damaged: it starts like one (hex
// digits, ": ", a hex byte) but its offset is not two hex digits or a word
// after it is not a hex byte; `*offset` is then -1 for an offset outside
// the store.
RowKind DumpRow(const std::string& line, int* offset, std::vector<int>* bytes) {
  size_t digits = 0;
  while (digits < line.size() && HexDigit(line[digits]) >= 0) ++digits;
  int first = 0;
  if (digits == 0 || line.compare(digits, 2, ": ") != 0 || !HexByte(line, digits + 2, &first)) return RowKind::None;
  bytes->clear();
  *offset = -1;
  bool damaged = digits != 2;
  if (!damaged) HexByte(line, 0, offset);
  size_t at = digits + 2;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    int v = 0;
    if (!HexByte(line, at, &v) || (at + 2 < line.size() && line[at + 2] != ' ')) return RowKind::Damaged;
    bytes->push_back(v);
    at += 2;
  }
  return damaged ? RowKind::Damaged : RowKind::Row;
}

// "d m h mi s c v": seven decimal numbers, each 0 to 255 (the readout
// prints bytes). False when the item is not that.
bool SevenNumbers(const std::string& item, int out[7]) {
  size_t at = 0;
  for (int n = 0; n < 7; ++n) {
    while (at < item.size() && item[at] == ' ') ++at;
    const size_t begin = at;
    long v = 0;
    while (at < item.size() && item[at] >= '0' && item[at] <= '9' && at - begin < 6) v = v * 10 + (item[at++] - '0');
    if (at == begin || v > 0xFFFF || (at < item.size() && item[at] != ' ')) return false;
    out[n] = static_cast<int>(v);
  }
  while (at < item.size() && item[at] == ' ') ++at;
  return at == item.size();
}

void ReadLogLine(const std::string& line, bool live, Input* input) {
  const std::string rest = line.substr(live ? 11 : 10);
  if (!live) input->lines.clear();  // a later readout holds the whole log again
  if (rest.empty()) return;
  if (rest[0] != ' ') {
    input->problems.push_back("not a log readout: " + line.substr(0, 60));
    return;
  }
  std::string item;
  std::stringstream items(rest.substr(1));
  while (std::getline(items, item, ',')) {
    int f[7];
    if (!SevenNumbers(item, f)) {
      input->problems.push_back("not a log entry (seven numbers): \"" + item.substr(0, 60) + "\"");
      continue;
    }
    input->lines.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], live});
  }
}

}  // namespace

bool ReadInput(const std::string& data, Input* input, std::string* error) {
  *input = Input();
  const bool text = IsText(data);
  auto image = [&] {
    *input = Input();
    input->source = Source::Image;
    for (size_t i = 0; i < kEeSize; ++i) {
      input->bytes[i] = static_cast<uint8_t>(data[i]);
      input->known[i] = true;
    }
    return true;
  };
  if (data.size() == kEeSize && !text) return image();
  if (!text) {
    *error = "not an EEPROM image: " + std::to_string(data.size()) +
             " bytes of binary data (an image has 256; a captured reply is text)";
    return false;
  }
  bool dumpRows = false, logLines = false, dumpTwice = false;
  bool seen[16] = {};
  std::stringstream lines(data);
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string line = Payload(raw);
    int offset = 0;
    std::vector<int> bytes;
    const RowKind row = DumpRow(line, &offset, &bytes);
    if (row == RowKind::Damaged) {
      const std::string name = line.substr(0, line.find(':') + 1);
      input->problems.push_back(
          "dump row " + name.substr(0, 8) +
          (offset < 0 ? " is outside the 256-byte store: ignored" : " holds a word that is not a hex byte: ignored"));
    } else if (row == RowKind::Row) {
      if (offset % 16 != 0) {
        input->problems.push_back("dump row " + line.substr(0, 3) + " is not at a multiple of 16: ignored");
        continue;
      }
      if (seen[offset / 16]) dumpTwice = true;
      seen[offset / 16] = true;
      if (bytes.size() != 16) {
        input->problems.push_back("dump row " + line.substr(0, 3) + " holds " + std::to_string(bytes.size()) +
                                  " bytes, not 16");
      }
      // A longer row gives its first 16 bytes (and is listed above).
      for (size_t i = 0; i < bytes.size() && i < 16; ++i) {
        input->bytes[offset + i] = static_cast<uint8_t>(bytes[i]);
        input->known[offset + i] = true;
      }
      dumpRows = true;
    } else if (line.compare(0, 11, "LogEntries+") == 0) {
      ReadLogLine(line, true, input);
      logLines = true;
    } else if (line.compare(0, 10, "LogEntries") == 0) {
      ReadLogLine(line, false, input);
      logLines = true;
    }
  }
  if (dumpRows) {
    input->source = Source::DumpText;
    input->lines.clear();
    if (dumpTwice) input->problems.push_back("more than one dump in the input: for each row the last one is used");
    std::string missing;
    for (int r = 0; r < 16; ++r) {
      if (seen[r]) continue;
      char b[8];
      std::snprintf(b, sizeof b, "%s%02X", missing.empty() ? "" : " ", r * 16);
      missing += b;
    }
    if (!missing.empty()) input->problems.push_back("dump rows missing: " + missing);
    return true;
  }
  if (logLines) {
    input->source = Source::LogText;
    return true;
  }
  // 256 printable bytes with nothing of a reply in them: an image after all.
  if (data.size() == kEeSize) return image();
  *error = "not an EEPROM image: " + std::to_string(data.size()) +
           " bytes of text without dump rows (\"00: ...\") or a \"LogEntries\" line";
  return false;
}

bool ReadFile(const std::string& path, std::string* data, std::string* error) {
  constexpr size_t kLargest = 16u << 20;
  data->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    struct stat link;
    if (saved == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      *error = path + " is a symbolic link to a file that does not exist";
    } else {
      *error = "cannot read " + path + ": " + std::strerror(saved);
    }
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  // A file its owner made unreadable stays unread, also for root.
  if ((st.st_mode & 0444) == 0) {
    close(fd);
    *error = "cannot read " + path + ": " + std::strerror(EACCES);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      *error = "cannot read " + path + ": " + std::strerror(saved);
      return false;
    }
    if (n == 0) break;
    data->append(buffer, static_cast<size_t>(n));
    if (data->size() > kLargest) {
      close(fd);
      *error = path + " is larger than 16 MB: no store or capture of one";
      return false;
    }
  }
  close(fd);
  return true;
}

std::string EventName(int code) {
  switch (code) {
    case kLogStart: return "start";
    case kLogHostReboot: return "host-reboot";
    case kLogHostResetInBoot: return "host-reset-in-boot";
    case kLogKernelWatchdogInBoot: return "watchdog-in-boot";
    case kLogHostReset: return "host-reset";
    case kLogKernelWatchdog: return "kernel-watchdog";
    case kLogOverTemp: return "over-temperature";
    case kLogFanFault: return "fan-fault";
    case kLogSupervisor: return "supervisor";
    default: return code >= kLogFreeFirst && code <= kLogFreeLast ? "free" : "unknown";
  }
}

std::string EventMeaning(int code, int value) {
  const std::string v = std::to_string(value);
  switch (code) {
    case kLogStart:
      switch (value) {
        case kStartPowerOn: return "the supervisor started (power-on, fault restart or no listed restart reason)";
        case 2: return "the supervisor started; hot-swap controller status bit 0 set";
        case 3: return "the supervisor started; hot-swap controller status bit 1 set";
        case 4: return "the supervisor started; hot-swap controller status bit 2 set";
        case kStartServiceReset: return "the supervisor started after the power cycle of \"SetReset\"";
        case kStartHostPowerCycle: return "the supervisor started after a power cycle the host requested";
        default: return "the supervisor started (unknown value " + v + ")";
      }
    case kLogHostReboot: return "host reboot with the reason " + v + " announced by the host";
    case kLogHostResetInBoot: return "the host reset itself while booting (boot progress " + v + ")";
    case kLogKernelWatchdogInBoot:
      return "kernel watchdog expired while the host was booting (boot progress " + v + ")";
    case kLogHostReset: return "the host reset itself after " + v + " min up";
    case kLogKernelWatchdog: return "kernel watchdog expired after " + v + " min up";
    case kLogOverTemp:
      if (value == 1) return "over-temperature: a temperature rose above its red threshold";
      if (value == 0) return "end of the over-temperature episode";
      return "over-temperature (unknown value " + v + ")";
    case kLogFanFault:
      if (value == 0) return "fan fault: no tacho signal";
      return "fan fault: the fan turned at " + std::to_string(value * 10) + " RPM";
    case kLogSupervisor:
      switch (value) {
        case kSupervisorWatchdogReset: return "the supervisor started after an unrequested independent-watchdog reset";
        case kRestartBootloader: return "the supervisor left for the built-in boot loader (\"SetProgram\")";
        case kRestartHostReset: return "software reset of the supervisor on the host's service command 0x82";
        case kRestartHostWatchdogTest: return "watchdog reset of the supervisor on the host's service command 0x83";
        default: return "supervisor event (unknown value " + v + ")";
      }
    default:
      if (code >= kLogFreeFirst && code <= kLogFreeLast) return "free entry (\"SetLogEntry\"), value " + v;
      return "unknown event code " + std::to_string(code);
  }
}

std::string WatchdogModeMeaning(int mode) {
  switch (mode) {
    case kWatchdogOff: return "off";
    case kWatchdogArmed: return "armed";
    case kWatchdogRunning: return "running";
    default: return "not a stored mode";
  }
}

std::string RestartReasonMeaning(int code) {
  switch (code) {
    case kRestartNone: return "none (cleared by the last start)";
    case kRestartClockSetup: return "clock set-up failed";
    case kRestartTickSetup: return "system tick set-up failed";
    case kRestartLedTimerSetup: return "RGB LED timer set-up failed";
    case kRestartSerialSetup: return "serial port set-up failed";
    case kRestartSerialReceiver: return "serial receiver re-armed";
    case kRestartServiceReset: return "\"SetReset\" accepted (board power cycle)";
    case kRestartHostPowerCycle: return "power cycle the host requested";
    case kRestartBootloader: return "\"SetProgram\" accepted (boot loader)";
    case kRestartHostReset: return "host's service command 0x82 (software reset)";
    case kRestartHostWatchdogTest: return "host's service command 0x83 (watchdog reset)";
    case 0xFF: return "erased (none recorded)";
    default: return "unlisted code";
  }
}

namespace {

bool Known(const Input& in, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    if (i < 0 || i >= static_cast<int>(kEeSize) || !in.known[i]) return false;
  }
  return true;
}

Field<int> Byte(const Input& in, int at) {
  Field<int> f;
  f.known = Known(in, at, 1);
  if (f.known) f.value = in.bytes[at];
  return f;
}

Field<int> Word(const Input& in, int at) {
  Field<int> f;
  f.known = Known(in, at, 2);
  if (f.known) f.value = (in.bytes[at] << 8) | in.bytes[at + 1];
  return f;
}

std::string Hex2(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
  return b;
}

Entry MakeEntry(const LogLine& l) {
  Entry e;
  e.day = l.day;
  e.month = l.month;
  e.hour = l.hour;
  e.minute = l.minute;
  e.second = l.second;
  e.code = l.code;
  e.value = l.value;
  e.live = l.live;
  e.name = EventName(e.code);
  e.meaning = EventMeaning(e.code, e.value);
  return e;
}

// Fields outside their ranges, and meanings the code tables do not list.
void CheckEntry(const Entry& e, const std::string& where, std::vector<std::string>* problems) {
  std::string bad;
  if (e.second > 59) bad += " second " + std::to_string(e.second);
  if (e.minute > 59) bad += " minute " + std::to_string(e.minute);
  if (e.hour > 23) bad += " hour " + std::to_string(e.hour);
  if (e.day < 1 || e.day > 31) bad += " day " + std::to_string(e.day);
  if (e.month < 1 || e.month > 12) bad += " month " + std::to_string(e.month);
  if (!bad.empty()) problems->push_back(where + ": not a time stamp (" + bad.substr(1) + ")");
  if (e.code > 63) problems->push_back(where + ": event code " + std::to_string(e.code) + " beyond the 6-bit field");
  else if (e.name == "unknown")
    problems->push_back(where + ": event code " + std::to_string(e.code) + " is in no table");
  if (e.parity == "odd") problems->push_back(where + ": odd parity (the entry is damaged)");
  if (!e.live && e.value > 127) problems->push_back(where + ": value " + std::to_string(e.value) + " beyond 7 bits");
}

void DecodeLog(const Input& in, Report* r) {
  if (!r->logIndex.known) r->problems.push_back("log index (0x04) not in the input: the ring is listed from slot 0");
  const int index = r->logIndex.known ? r->logIndex.value : 0;
  if (index >= kLogSlots) {
    r->problems.push_back("log index " + std::to_string(index) + " beyond the ring: the next entry goes to slot " +
                          std::to_string(index % kLogSlots));
  }
  std::string unread;
  for (int n = 0; n < kLogSlots; ++n) {
    const int slot = (index + n) % kLogSlots;
    const int at = EeLogArea + kLogEntrySize * slot;
    if (!Known(in, at, kLogEntrySize)) {
      unread += " " + std::to_string(slot);
      continue;
    }
    const LogEntryFields f = DecodeLogEntry(&in.bytes[at]);
    if (f.hour == kLogHourEmpty) {
      bool erased = true;
      for (int i = 0; i < kLogEntrySize; ++i) erased = erased && in.bytes[at + i] == 0xFF;
      if (!erased)
        r->problems.push_back("slot " + std::to_string(slot) + ": hour 31 marks it empty, but it is not erased");
      continue;
    }
    Entry e = MakeEntry({f.day, f.month, f.hour, f.minute, f.second, f.code, f.value, false});
    e.slot = slot;
    int ones = 0;
    for (int i = 0; i < kLogEntrySize; ++i) {
      for (unsigned b = in.bytes[at + i]; b != 0; b &= b - 1) ++ones;
    }
    e.parity = ones % 2 == 0 ? "even" : "odd";
    CheckEntry(e, "slot " + std::to_string(slot), &r->problems);
    r->entries.push_back(e);
  }
  if (!unread.empty()) r->problems.push_back("log slots not in the input:" + unread);
}

void DecodeStore(const Input& in, Report* r) {
  r->versionMajor = Byte(in, EeVersionMajor);
  r->versionMinor = Byte(in, EeVersionMinor);
  if (Known(in, 0, kEeHeaderSize)) {
    r->headerValid.known = true;
    r->headerValid.value = EEHeaderValid(in.bytes);
    if (!r->headerValid.value) {
      r->problems.push_back("header not valid (version " + std::to_string(r->versionMajor.value) + "." +
                            std::to_string(r->versionMinor.value) +
                            "): the firmware formats this store at its next start");
    }
  } else {
    r->problems.push_back("header (0x00-0x0F) not complete in the input");
  }
  r->watchdogMode = Byte(in, EeWatchdogMode);
  r->kernelTimeOut = Byte(in, EeKernelTimeOut);
  if (r->watchdogMode.known && r->watchdogMode.value != kWatchdogOff && r->watchdogMode.value != kWatchdogArmed &&
      r->watchdogMode.value != kWatchdogRunning) {
    r->problems.push_back("watchdog mode " + std::to_string(r->watchdogMode.value) + " is no stored mode (0, 1, 3)");
  }
  if (r->kernelTimeOut.known && r->kernelTimeOut.value != 0 && r->kernelTimeOut.value < kSmallestTimeOutS) {
    r->problems.push_back("kernel time-out " + std::to_string(r->kernelTimeOut.value) + " s is below " +
                          std::to_string(kSmallestTimeOutS) + " s");
  }
  if (r->watchdogMode.known && r->kernelTimeOut.known &&
      !EEWatchdogSettingsAllowed(static_cast<uint8_t>(r->watchdogMode.value),
                                 static_cast<uint8_t>(r->kernelTimeOut.value))) {
    r->problems.push_back(
        "watchdog mode " + std::to_string(r->watchdogMode.value) + " with kernel time-out " +
        std::to_string(r->kernelTimeOut.value) +
        " s is a pair the store never holds (the time-out is 20 to 255 s, or 0 with the watchdog "
        "off; a power cut between the two writes leaves one): the firmware runs with the watchdog off");
  }
  r->overTempSelect = Byte(in, EeOverTempSelect);
  r->overTempA = Word(in, EeOverTempTimeA);
  r->overTempB = Word(in, EeOverTempTimeB);
  if (r->overTempSelect.known) {
    const Field<int>& current = r->overTempSelect.value != 0 ? r->overTempB : r->overTempA;
    if (current.known && current.value > kOverTempTimeLimit) {
      r->problems.push_back("over-temperature total " + std::to_string(current.value) + " min beyond " +
                            std::to_string(kOverTempTimeLimit) + " (the firmware adds nothing more)");
    }
  }
  r->restartReason = Byte(in, EeRestartReason);
  if (r->restartReason.known && RestartReasonMeaning(r->restartReason.value) == "unlisted code") {
    r->problems.push_back("restart reason " + Hex2(r->restartReason.value) + " is in no table");
  }
  r->logIndex = Byte(in, EeLogIndex);
  DecodeLog(in, r);
}

void DecodeLines(const Input& in, Report* r) {
  int n = 0;
  for (const LogLine& l : in.lines) {
    const Entry e = MakeEntry(l);
    CheckEntry(e, "entry " + std::to_string(++n), &r->problems);
    r->entries.push_back(e);
  }
}

const char* SourceName(Source s) {
  switch (s) {
    case Source::Image: return "image";
    case Source::DumpText: return "dump";
    default: return "log";
  }
}

std::string Stamp(const Entry& e) {
  char b[32];
  std::snprintf(b, sizeof b, "%02d.%02d. %02d:%02d:%02d", e.day, e.month, e.hour, e.minute, e.second);
  return b;
}

std::string Or(const Field<int>& f, const std::string& text) { return f.known ? text : "(not in the input)"; }

}  // namespace

Report Decode(const Input& input) {
  Report r;
  r.source = input.source;
  r.problems = input.problems;
  if (input.source == Source::LogText) DecodeLines(input, &r);
  else DecodeStore(input, &r);
  return r;
}

std::string Text(const Report& r) {
  std::ostringstream out;
  if (r.source == Source::LogText) {
    out << "log readout (\"ShowLogEntries\"): no header, watchdog settings, over-temperature total or restart "
           "reason in it\n";
  } else {
    out << (r.source == Source::Image ? "EEPROM image, 256 bytes\n" : "EEPROM dump (\"DumpI2CEEProm\" text)\n");
    out << "header       "
        << Or(r.versionMajor,
              "version " + std::to_string(r.versionMajor.value) + "." + std::to_string(r.versionMinor.value));
    if (r.headerValid.known) out << (r.headerValid.value ? ", valid" : ", not valid (formatted at the next start)");
    out << "\n";
    out << "watchdog     mode "
        << Or(r.watchdogMode,
              std::to_string(r.watchdogMode.value) + " (" + WatchdogModeMeaning(r.watchdogMode.value) + ")")
        << ", kernel time-out " << Or(r.kernelTimeOut, std::to_string(r.kernelTimeOut.value) + " s") << "\n";
    out << "over-temp    ";
    if (r.overTempSelect.known) {
      const bool b = r.overTempSelect.value != 0;
      const Field<int>& current = b ? r.overTempB : r.overTempA;
      out << Or(current, std::to_string(current.value) + " min") << " in force (copy "
          << (b ? "B at 0x08" : "A at 0x06") << ", selector " << r.overTempSelect.value << ")";
    } else {
      out << "selector (not in the input)";
    }
    out << "; copy A " << Or(r.overTempA, std::to_string(r.overTempA.value) + " min") << ", copy B "
        << Or(r.overTempB, std::to_string(r.overTempB.value) + " min") << "\n";
    out << "restart      "
        << Or(r.restartReason, Hex2(r.restartReason.value) + " " + RestartReasonMeaning(r.restartReason.value)) << "\n";
    out << "log index    " << Or(r.logIndex, std::to_string(r.logIndex.value)) << "\n";
  }
  out << "event log    " << r.entries.size() << (r.entries.size() == 1 ? " entry" : " entries") << ", oldest first\n";
  if (!r.entries.empty()) {
    out << "  slot  date    time      code  value  parity  event\n";
    for (const Entry& e : r.entries) {
      char b[96];
      std::snprintf(b, sizeof b, "  %4s  %s  %4d  %5d  %-6s  ",
                    e.slot < 0 ? (e.live ? "+" : "-") : std::to_string(e.slot).c_str(), Stamp(e).c_str(), e.code,
                    e.value, e.parity.empty() ? "-" : e.parity.c_str());
      out << b << e.name << ": " << e.meaning << "\n";
    }
  }
  if (r.problems.empty()) {
    out << "problems     none\n";
  } else {
    out << "problems     " << r.problems.size() << "\n";
    for (const std::string& p : r.problems) out << "  " << p << "\n";
  }
  return out.str();
}

std::string Json(const Report& r) {
  using Json = nlohmann::ordered_json;
  const auto field = [](const Field<int>& f) { return f.known ? Json(f.value) : Json(nullptr); };
  Json out;
  out["source"] = SourceName(r.source);
  if (r.source != Source::LogText) {
    out["version"] = {{"major", field(r.versionMajor)}, {"minor", field(r.versionMinor)}};
    out["header_valid"] = r.headerValid.known ? Json(r.headerValid.value) : Json(nullptr);
    out["watchdog"] = {
        {"mode", field(r.watchdogMode)},
        {"mode_meaning", r.watchdogMode.known ? Json(WatchdogModeMeaning(r.watchdogMode.value)) : Json(nullptr)},
        {"kernel_timeout_s", field(r.kernelTimeOut)}};
    Field<int> total;
    if (r.overTempSelect.known) total = r.overTempSelect.value != 0 ? r.overTempB : r.overTempA;
    out["over_temperature"] = {
        {"select", field(r.overTempSelect)},
        {"in_force", r.overTempSelect.known ? Json(r.overTempSelect.value != 0 ? "B" : "A") : Json(nullptr)},
        {"total_min", field(total)},
        {"copy_a_min", field(r.overTempA)},
        {"copy_b_min", field(r.overTempB)}};
    out["restart_reason"] = {
        {"code", field(r.restartReason)},
        {"meaning", r.restartReason.known ? Json(RestartReasonMeaning(r.restartReason.value)) : Json(nullptr)}};
    out["log_index"] = field(r.logIndex);
  }
  Json entries = Json::array();
  for (const Entry& e : r.entries) {
    entries.push_back({{"slot", e.slot < 0 ? Json(nullptr) : Json(e.slot)},
                       {"day", e.day},
                       {"month", e.month},
                       {"hour", e.hour},
                       {"minute", e.minute},
                       {"second", e.second},
                       {"code", e.code},
                       {"value", e.value},
                       {"parity", e.parity.empty() ? Json(nullptr) : Json(e.parity)},
                       {"live", e.live},
                       {"name", e.name},
                       {"meaning", e.meaning}});
  }
  out["entries"] = std::move(entries);
  out["problems"] = r.problems;
  // A problem may quote bytes of the input that are no UTF-8: replaced, not thrown.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace eeprom_log
