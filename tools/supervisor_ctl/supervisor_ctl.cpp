// supervisor-ctl: the supervisor's register window from the host, over
// Linux i2c-dev: a real board's /dev/i2c-N, or the simulated board's through
// scripts/host-exec.sh. The window's layout and the identification CRC are
// the firmware's own (firmware/hostif/I2CRegisterMap.h, Crc32).
//
// Exit statuses (also in docs/host-tools.md):
//   0 done   2 bad command line   3 the bus cannot be opened
//   4 no device answers at the address   5 the window stayed locked
//   6 another bus error   7 the window's answer is wrong (CRC, no snapshot)
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "firmware/hostif/Crc32.h"
#include "firmware/hostif/I2CRegisterMap.h"
#include "firmware/supervision/KernelWatchdog.h"

#ifndef SUPERVISOR_VERSION
// Stands in when the build defines no version, so that --version has something to print.
#define SUPERVISOR_VERSION "unknown"
#endif

namespace {

// Success is 0, which lets the sub-commands pass a failure on with `if (int r = ...) return r`.
enum Exit { kOk = 0, kUsage = 2, kNoBus = 3, kNoDevice = 4, kLocked = 5, kBusError = 6, kBadAnswer = 7 };

const char* const kUsageText =
    "usage: supervisor-ctl [-b BUS] [-a ADDRESS] [--json] [--help] [--version]\n"
    "                      COMMAND [ARGUMENT]\n"
    "  -b, --bus BUS          the host's I2C bus, /dev/i2c-BUS (default 1)\n"
    "  -a, --address ADDRESS  the window's 7-bit address (default 0x28)\n"
    "  --json                 the result as one JSON object on standard output\n"
    "  -h, --help             print this help and end\n"
    "  --version              print the version and end\n"
    "commands:\n"
    "  id                        identification block, decoded, CRC checked\n"
    "  status                    reset cause, boot progress, reboot reason, uptime, watchdog\n"
    "  unlock                    write-unlock the protected registers for 2 s\n"
    "  watchdog timeout SECONDS  kernel watchdog time-out (0 switches it off; 1-19 are taken as 20)\n"
    "  watchdog off              supervision off until the next reload\n"
    "  watchdog reload           supervision as stored\n"
    "  boot-progress VALUE       report boot progress (bit 7: boot complete) and kick the watchdog\n"
    "  reboot REASON             ask for a host reboot with REASON\n"
    "  announce REASON           announce a reboot the host makes itself within 10 s\n"
    "  store-reset               reset the supervisor's stored settings and event log\n"
    "  power-cycle               power-cycle the board\n"
    "  service snapshot          diagnostic snapshot, its sixteen values decoded\n"
    "  service dump              diagnostic dump on the serial line\n"
    "  service serial-reinit     set the serial port up afresh\n"
    "  service reinit            re-initialise the supervisor\n"
    "  service reset             reset the supervisor\n"
    "  service watchdog-test     let the independent watchdog reset the supervisor\n"
    "Numbers are decimal, 0x hexadecimal or 0 octal.\n";

// --json: the result is gathered here and printed as one object at the end.
bool g_json = false;
// main prints this only when the command ends with kOk. A command that fails after filling it, as
// Identification does on a CRC mismatch, prints no object.
nlohmann::json g_result = nlohmann::json::object();

// Register access by offset, each read or write made as one I2C_RDWR call. The descriptor is
// borrowed: main opens it and closes it after the command, so a Window must not be used past that
// point.
class Window {
 public:
  Window(int fd, int address, std::string device) : fd_(fd), address_(address), device_(std::move(device)) {}
  // 0 or an exit status (the message printed).
  int read(uint8_t offset, size_t length, std::vector<uint8_t>* out) {
    // The buffer gets its full size first, because the ioctl writes straight through out->data().
    // After a failed transfer it holds no usable answer, so callers look at the status before the
    // bytes.
    out->assign(length, 0);
    uint8_t at = offset;
    // The first message sets the register offset, the second reads from there. Both go in one
    // call, so a repeated START joins them and no other transfer of this host can come between and
    // move the offset.
    i2c_msg msgs[2] = {{static_cast<uint16_t>(address_), 0, 1, &at},
                       {static_cast<uint16_t>(address_), I2C_M_RD, static_cast<uint16_t>(length), out->data()}};
    return run(msgs, 2);
  }
  // `bytes` is taken by value because the offset is inserted in front of it: write(offset, {v})
  // sends two bytes, the offset and then v.
  int write(uint8_t offset, std::vector<uint8_t> bytes) {
    bytes.insert(bytes.begin(), offset);
    i2c_msg msg{static_cast<uint16_t>(address_), 0, static_cast<uint16_t>(bytes.size()), bytes.data()};
    return run(&msg, 1);
  }

 private:
  int fd_;
  int address_;
  std::string device_;
  // Prints the message for every failed transfer, so callers pass the status on without adding
  // one.
  int run(i2c_msg* msgs, unsigned n) {
    i2c_rdwr_ioctl_data rdwr{msgs, n};
    if (ioctl(fd_, I2C_RDWR, &rdwr) >= 0) return kOk;
    // Saved at once, since the output calls that follow may change errno.
    const int e = errno;
    // ENXIO is the Linux code for an address that nobody acknowledged. It gets an exit status of
    // its own, so scripts can tell a missing device from other bus trouble.
    if (e == ENXIO) {
      std::fprintf(stderr, "supervisor-ctl: no device answers at 0x%02x on %s\n", address_, device_.c_str());
      return kNoDevice;
    }
    std::fprintf(stderr, "supervisor-ctl: transfer on %s failed: %s\n", device_.c_str(), std::strerror(e));
    return kBusError;
  }
};

// Reads four bytes from `at`, most significant first: 12 34 56 78 gives 0x12345678. Bounds are not
// checked, so the caller must have read at least at + 4 bytes. Each byte is widened before the
// shift to keep the top one out of the sign bit of an int.
uint32_t BigEndian(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Accepts the text only if all of it is one number within lo to hi, both included. Base 0 lets the
// prefix choose the base, so 0x28 gives 40, while 08 is refused because octal parsing stops at the
// 8. `*value` may be overwritten even when the result is false.
bool ParseNumber(const char* text, long lo, long hi, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  *value = std::strtol(text, &end, 0);
  return *end == '\0' && errno == 0 && *value >= lo && *value <= hi;
}

// ------------------------------------------------------------ sub-commands

int Identification(Window& w) {
  // The block is read in one transfer, then judged three ways: count byte, fixed bytes and CRC.
  // The report is made before the verdict, so in text mode a bad block is still shown in full.
  std::vector<uint8_t> id;
  if (int r = w.read(StaticIdBlock, kStaticIdBlockLength, &id)) return r;
  std::string text;
  // The text ends at a zero byte or at its greatest length, whichever comes first, so it need not
  // be terminated. Unprintable bytes become '?', which also keeps the JSON output valid: dump()
  // throws on text that is not UTF-8.
  for (int i = 0; i < kIdVersionTextMax && id[kIdVersionTextOffset + i] != 0; ++i) {
    const char c = static_cast<char>(id[kIdVersionTextOffset + i]);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  const uint32_t stored = BigEndian(id, kIdCrcOffset);
  // The CRC covers the bytes in front of its own field, and the field itself is stored big-endian.
  const uint32_t computed = calculateCrc32(id.data(), kIdCrcOffset);
  bool fixedOk = true;
  for (const IdFixedByte& f : kIdFixedBytes) fixedOk = fixedOk && id[f.offset] == f.value;
  // Sixteen bytes are enough for the longest text, V255.255. The minor number has at least two
  // digits: 1 and 5 give V1.05.
  char version[16];
  std::snprintf(version, sizeof version, "V%u.%02u", id[kIdVersionMajorOffset], id[kIdVersionMinorOffset]);
  if (g_json) {
    g_result = {{"block", id},
                {"counted_bytes", id[kIdCountOffset]},
                {"firmware", text + " " + version},
                {"fixed_bytes_as_published", fixedOk},
                {"crc32", stored},
                {"crc32_computed", computed},
                {"crc32_ok", stored == computed}};
  } else {
    std::printf("identification block:");
    for (uint8_t b : id) std::printf(" %02x", b);
    std::printf("\n");
    std::printf("counted bytes    %u%s\n", id[kIdCountOffset],
                id[kIdCountOffset] == kIdBlockCountedBytes ? "" : " (expected 22)");
    std::printf("firmware         %s %s\n", text.c_str(), version);
    std::printf("fixed bytes      %s\n", fixedOk ? "as published" : "differ from the published values");
    std::printf("CRC-32           0x%08x, computed 0x%08x: %s\n", stored, computed,
                stored == computed ? "ok" : "MISMATCH");
  }
  // All three checks must hold, since a block with a matching CRC can still carry other contents
  // than this tool expects.
  if (stored != computed || !fixedOk || id[kIdCountOffset] != kIdBlockCountedBytes) {
    std::fprintf(stderr, "supervisor-ctl: the identification block does not check out\n");
    return kBadAnswer;
  }
  return kOk;
}

// The texts go into both the plain and the JSON output. A code that is not listed gives "unknown"
// and is no error; the raw value is reported next to it.
const char* ResetCauseMeaning(uint8_t code) {
  switch (code) {
    case 0x00: return "none";
    case 0x40:
    case 0x41:
    case 0x42: return "board powered on";
    case 0x24: return "host reboot requested or announced";
    case 0x60: return "kernel watchdog expired while the host booted";
    case 0x61: return "kernel watchdog expired after boot completion";
    case 0x63: return "host reset itself unannounced";
    default: return "unknown";
  }
}

const char* WatchdogModeName(uint8_t mode) {
  switch (mode) {
    case 0: return "off";
    case 1: return "armed";
    case 2: return "kernel started";
    case 3: return "running";
    default: return "off (unknown mode)";
  }
}

// Makes two reads: the run of registers from the reset cause to the uptime, and the five watchdog
// bytes. Nothing is printed until both have succeeded, so a bus error leaves no half report.
int Status(Window& w) {
  std::vector<uint8_t> regs, wd;
  if (int r = w.read(RegResetCause, RegUptimeBeforeReboot - RegResetCause + 1, &regs)) return r;
  // Reading 251 refreshes the mode and the remaining time behind it.
  if (int r = w.read(RegWatchdogState, 5, &wd)) return r;
  // Turns a window offset into an index of the first read. It holds only for offsets from
  // RegResetCause to RegUptimeBeforeReboot; to show a register outside that span, widen the read
  // first.
  const auto reg = [&regs](uint8_t offset) { return regs[offset - RegResetCause]; };
  // Byte 0 is the mode, bytes 1-4 the remaining milliseconds as a signed number. A negative one
  // means stopped: ff ff ff ff becomes -1, shown as "stopped" or as null in JSON. 00 00 4e 20 is
  // 20000 ms.
  const auto remaining = static_cast<int32_t>(BigEndian(wd, 1));
  if (g_json) {
    g_result = {{"reset_cause", reg(RegResetCause)},
                {"reset_cause_meaning", ResetCauseMeaning(reg(RegResetCause))},
                {"boot_progress", reg(RegBootProgress)},
                {"boot_complete", (reg(RegBootProgress) & 0x80) != 0},
                {"last_reboot_reason", reg(RegLastRebootReason)},
                {"announced_reason", reg(RegPlanedRebootReason)},
                {"uptime_before_reboot_min", reg(RegUptimeBeforeReboot)},
                {"watchdog_mode", wd[0]},
                {"watchdog_mode_name", WatchdogModeName(wd[0])},
                {"watchdog_remaining_ms", remaining < 0 ? nlohmann::json(nullptr) : nlohmann::json(remaining)}};
    return kOk;
  }
  std::printf("reset cause            0x%02x (%s)\n", reg(RegResetCause), ResetCauseMeaning(reg(RegResetCause)));
  std::printf("boot progress          0x%02x%s\n", reg(RegBootProgress),
              (reg(RegBootProgress) & 0x80) ? " (boot complete)" : "");
  std::printf("last reboot reason     0x%02x\n", reg(RegLastRebootReason));
  std::printf("announced reason       0x%02x\n", reg(RegPlanedRebootReason));
  std::printf("uptime before reboot   %u min\n", reg(RegUptimeBeforeReboot));
  std::printf("watchdog mode          %u (%s)\n", wd[0], WatchdogModeName(wd[0]));
  if (remaining < 0) std::printf("watchdog remaining     stopped\n");
  else std::printf("watchdog remaining     %d ms\n", remaining);
  return kOk;
}

// Reads the key and writes it back. With `quiet` it reports nothing on success and leaves g_result
// alone, for callers that have a result of their own. kOk says that both transfers went through;
// the `watchdog timeout` command goes further and reads its register back.
int Unlock(Window& w, bool quiet) {
  std::vector<uint8_t> key;
  if (int r = w.read(RegSecureKey, 4, &key)) return r;
  // A key of zero counts as no key issued, so it is not sent back as an answer.
  if (BigEndian(key, 0) == 0) {
    std::fprintf(stderr, "supervisor-ctl: unlock failed: the window issued no key\n");
    return kLocked;
  }
  // The four bytes return in the order they were read; BigEndian serves only the zero test and the
  // display.
  if (int r = w.write(RegSecureKeyAnswer, key)) return r;
  if (quiet) return kOk;
  if (g_json)
    g_result = {{"done", "unlocked"}, {"key", BigEndian(key, 0)}, {"for_ms", static_cast<int>(kSecureKeyLifeMs)}};
  else std::printf("unlocked with key 0x%08x for %d ms\n", BigEndian(key, 0), static_cast<int>(kSecureKeyLifeMs));
  return kOk;
}

// Unlocks, writes one protected or triggering register.
int UnlockedWrite(Window& w, uint8_t offset, uint8_t value) {
  // Unlocks afresh for each write, as an unlock lasts only kSecureKeyLifeMs. The command therefore
  // works without an earlier `unlock`. If the unlock fails, the register is not touched.
  if (int r = Unlock(w, true)) return r;
  return w.write(offset, {value});
}

// In the order of the sixteen bytes read at RegDiagnostics: name i labels byte i. The names are
// also the JSON keys, so renaming one changes the output that scripts read.
const char* const kSnapshotNames[16] = {"SerialHost.ActiveBufferRead",
                                        "SerialHost.ActiveBufferWrite",
                                        "SerialHost.UsedBuffer",
                                        "SerialHost.Size.Read",
                                        "SerialHost.Complete.Read",
                                        "huart1.gState",
                                        "huart1.RxState",
                                        "huart1.RxXferCount",
                                        "huart1.RxXferSize",
                                        "UartRxReInitCnt",
                                        "UartRxErrHdlCnt",
                                        "SysClkErrHdlCnt",
                                        "SysTickErrHdlCnt",
                                        "PWMErrHdlCnt",
                                        "IWDGResetDetected",
                                        "EEDebugInfo"};

int Snapshot(Window& w) {
  constexpr uint8_t kSnapshotCommand = 0x10;
  if (int r = UnlockedWrite(w, RegServiceCommand, kSnapshotCommand)) return r;
  // The main loop takes the command and puts the first value in its place;
  // up to 2 s.
  std::vector<uint8_t> got;
  // Polls about once a millisecond for as long as the register still shows the command. The limit
  // is tested after the read, so there are up to 2001 reads with 2000 sleeps between them, which
  // makes the wait at least 2 s.
  for (int attempt = 0;; ++attempt) {
    if (int r = w.read(RegServiceCommand, 1, &got)) return r;
    if (got[0] != kSnapshotCommand) break;
    if (attempt == 2000) {
      std::fprintf(stderr, "supervisor-ctl: no snapshot within 2 s (offset 192 still holds the command)\n");
      return kBadAnswer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The poll fetched a single byte; now all sixteen values are taken in one transfer, replacing
  // what `got` held.
  if (int r = w.read(RegDiagnostics, 16, &got)) return r;
  if (g_json) {
    // A default nlohmann object keeps its keys sorted, so the JSON lists the values by name, while
    // the text output below keeps the register order.
    nlohmann::json values = nlohmann::json::object();
    for (int i = 0; i < 16; ++i) values[kSnapshotNames[i]] = got[static_cast<size_t>(i)];
    g_result = {{"snapshot", values}};
    return kOk;
  }
  std::printf("diagnostic snapshot (low 8 bits of each value):\n");
  for (int i = 0; i < 16; ++i) std::printf("  %-30s 0x%02x\n", kSnapshotNames[i], got[static_cast<size_t>(i)]);
  return kOk;
}

// The bus access is made in the caller's argument, before this runs, so `what` is reported only
// for a command that succeeded. A failure passes through unchanged, its message already printed.
int Done(int result, const char* what) {
  if (result != kOk) return result;
  if (g_json) g_result = {{"done", what}};
  else std::printf("%s\n", what);
  return result;
}

}  // namespace

// nlohmann::json throws here only when memory runs out: every text it gets is ASCII.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  long bus = 1, address = kHostSlaveAddress7;
  // GNU-style options (getopt_long): -b 1, --bus=1, --bus 1; they end at
  // the first word that is no option (the command).
  enum : int { kJson = 1000, kVersion };
  // The long forms of bus, address and help return the letters of the short ones and share their
  // branches. --json and --version have no letter and use values from 1000 up, which no option
  // character can reach.
  static const option kLong[] = {
      {"bus", required_argument, nullptr, 'b'},    {"address", required_argument, nullptr, 'a'},
      {"json", no_argument, nullptr, kJson},       {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0}};
  // Keeps getopt_long from printing its own messages; the branches below word them.
  opterr = 0;
  int c;
  // The leading '+' ends the options at the command, so they must come before it. The ':' after it
  // makes a missing value return ':' instead of '?', which lets the two errors be told apart.
  while ((c = getopt_long(argc, argv, "+:b:a:h", kLong, nullptr)) != -1) {
    if (c == 'h') {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (c == kVersion) {
      std::printf("supervisor-ctl (board supervisor tools) %s\n", SUPERVISOR_VERSION);
      return kOk;
    }
    if (c == kJson) {
      g_json = true;
      continue;
    }
    if (c == 'b' || c == 'a') {
      const char* name = c == 'b' ? "-b" : "-a";
      // The upper limit and the target both follow the option letter. The address may go up to
      // 0x7F, the whole 7-bit range.
      if (!ParseNumber(optarg, 0, c == 'b' ? 0xFFFFF : 0x7F, c == 'b' ? &bus : &address)) {
        std::fprintf(stderr, "supervisor-ctl: %s needs a number (%s)\n", name, c == 'b' ? "a bus" : "0x00-0x7f");
        return kUsage;
      }
      continue;
    }
    if (c == ':') std::fprintf(stderr, "supervisor-ctl: %s needs a value\n%s", argv[optind - 1], kUsageText);
    else std::fprintf(stderr, "supervisor-ctl: unknown option %s\n%s", argv[optind - 1], kUsageText);
    return kUsage;
  }
  const int i = optind;
  const std::vector<std::string> words(argv + i, argv + argc);
  // After a mistake the help text goes to stderr, so standard output stays empty; --help prints
  // the same text to stdout and ends with 0.
  const auto usage = [] {
    std::fputs(kUsageText, stderr);
    return kUsage;
  };
  if (words.empty()) return usage();
  const std::string& cmd = words[0];
  const std::string sub = words.size() > 1 ? words[1] : "";
  long value = 0;
  // True only if words[at] is the last word and a number from 0 to hi. The size is compared first,
  // so words[at] is never read past the end. On success the number is in `value`.
  const auto oneNumber = [&](size_t at, long hi) {
    return words.size() == at + 1 && ParseNumber(words[at].c_str(), 0, hi, &value);
  };
  // The command line is checked whole before the bus is touched.
  struct Service {
    const char* name;
    uint8_t code;
    const char* done;
  };
  static const Service kServices[] = {{"dump", 0x11, "diagnostic dump sent on the serial line"},
                                      {"serial-reinit", 0x80, "serial port set up afresh"},
                                      {"reinit", 0x81, "supervisor re-initialisation requested"},
                                      {"reset", 0x82, "supervisor reset requested"},
                                      {"watchdog-test", 0x83, "independent watchdog test requested"}};
  // Stays null for `service snapshot`, which has no table entry because it reads an answer back;
  // the dispatch below tells it from the other services by that.
  const Service* service = nullptr;
  bool known = false;
  if (cmd == "id" || cmd == "status" || cmd == "unlock" || cmd == "store-reset" || cmd == "power-cycle") {
    known = words.size() == 1;
  } else if (cmd == "watchdog") {
    // The limit of 255 is what fits the one-byte register.
    known = (sub == "timeout" && oneNumber(2, 255)) || ((sub == "off" || sub == "reload") && words.size() == 2);
  } else if (cmd == "boot-progress" || cmd == "reboot" || cmd == "announce") {
    known = oneNumber(1, 255);
  } else if (cmd == "service" && words.size() == 2) {
    known = sub == "snapshot";
    for (const Service& s : kServices) {
      if (sub == s.name) service = &s;
    }
    known = known || service != nullptr;
  }
  if (!known) return usage();

  const std::string device = "/dev/i2c-" + std::to_string(bus);
  const int fd = open(device.c_str(), O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "supervisor-ctl: cannot open %s: %s\n", device.c_str(), std::strerror(errno));
    return kNoBus;
  }
  Window w(fd, static_cast<int>(address), device);
  // Loses nothing: the commands that take a number limit it to 255. For the others it is 0 and not
  // used.
  const auto v = static_cast<uint8_t>(value);
  int result = kOk;
  // Boot progress and the announced reason are written directly; the other writing commands go
  // through UnlockedWrite. From here to close() no branch returns, so the descriptor is closed on
  // each path.
  if (cmd == "id") result = Identification(w);
  else if (cmd == "status") result = Status(w);
  else if (cmd == "unlock") result = Unlock(w, false);
  else if (cmd == "store-reset") result = Done(UnlockedWrite(w, RegStoreReset, 1), "store reset requested");
  else if (cmd == "power-cycle") result = Done(UnlockedWrite(w, RegPowerCycle, 1), "power cycle requested");
  else if (cmd == "boot-progress") result = Done(w.write(RegBootProgress, {v}), "boot progress written");
  else if (cmd == "announce") result = Done(w.write(RegPlanedRebootReason, {v}), "reboot reason announced for 10 s");
  else if (cmd == "reboot") result = Done(UnlockedWrite(w, RegRebootRequest, v), "host reboot requested");
  else if (cmd == "watchdog" && sub == "off")
    result = Done(UnlockedWrite(w, RegWatchdogControl, 0x80), "supervision off");
  else if (cmd == "watchdog" && sub == "reload")
    result = Done(UnlockedWrite(w, RegWatchdogControl, 0x81), "supervision reloaded from the store");
  else if (cmd == "watchdog") {
    // A protected register: reading it back tells whether the unlock held.
    result = UnlockedWrite(w, RegKernelTimeOut, v);
    // Filled only when both the write and the read back succeeded, hence the test of `result`
    // before back[0] is looked at.
    std::vector<uint8_t> back;
    if (result == kOk) result = w.read(RegKernelTimeOut, 1, &back);
    if (result == kOk && back[0] != v) {
      std::fprintf(stderr, "supervisor-ctl: the time-out was not taken: the window stayed locked\n");
      result = kLocked;
    }
    // What the board uses: the register keeps the value written, while
    // the supervisor raises 1-19 to its smallest time-out and takes 0 as off.
    const unsigned used = v == 0 ? 0u : (v < kSmallestTimeOutS ? kSmallestTimeOutS : v);
    if (result == kOk && g_json)
      g_result = {{"done", "kernel watchdog time-out set"}, {"timeout_s", used}, {"written_s", v}};
    else if (result == kOk && v == 0) std::printf("kernel watchdog time-out 0: supervision off\n");
    else if (result == kOk && v < kSmallestTimeOutS)
      std::printf("kernel watchdog time-out %u s (%u s written; %u s is the smallest)\n", kSmallestTimeOutS, v,
                  kSmallestTimeOutS);
    else if (result == kOk) std::printf("kernel watchdog time-out %u s\n", v);
  } else if (cmd == "service" && service == nullptr) {
    result = Snapshot(w);
  } else {
    // `service` is not null here: the check above let through only known commands, and the
    // snapshot was taken by the branch before.
    result = Done(UnlockedWrite(w, RegServiceCommand, service->code), service->done);
  }
  close(fd);
  // The one place that prints the JSON object, so standard output carries a single line, and
  // nothing after a failure; the exit status and stderr then tell what happened.
  if (g_json && result == kOk) std::printf("%s\n", g_result.dump().c_str());
  return result;
}
