// cycle-report: runs the chip image on the emulated Cortex-M0 through a
// scenario of every interrupt source (start-up, the 1 ms tick, serial
// commands typed character by character, the host reading and writing the
// register window, the 1 Hz pulse, the host resetting itself) and writes
// the measured figures: cycles per handler run from entry to return, the
// main loop's pass length, CPU load per board second, the longest stretch
// with interrupts masked, and the stack's high-water mark against the
// memory report's static worst case.
//
// usage: cycle-report --image ELF --memory-report FILE --out FILE [--seconds N]
// Exit status 1 when the measured stack exceeds the static worst case, when
// the emulated core faulted or the board recorded a violation; 2 on usage.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "devices/host_processor.h"
#include "devices/host_reset_lines.h"
#include "devices/host_window_client.h"
#include "devices/serial_terminal.h"
#include "emu/emulated_core.h"

#ifndef SUPERVISOR_VERSION
#define SUPERVISOR_VERSION "unknown"
#endif

namespace {

struct Figures {
  size_t runs = 0;
  uint32_t min = 0, median = 0, max = 0;
};

Figures Summarise(std::vector<uint32_t> v) {
  Figures f;
  f.runs = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.min = v.front();
  f.median = v[v.size() / 2];
  f.max = v.back();
  return f;
}

// The static worst case of the memory report ("= worst-case stack: 1008"), or -1.
long StaticWorstStack(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  const std::string key = "= worst-case stack: ";
  while (std::getline(in, line)) {
    const size_t at = line.find(key);
    if (at != std::string::npos) return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
  }
  return -1;
}

std::string HandlerName(const sim::emu::EmulatedCore& core, int exception) {
  const auto& flash = core.image().flash();
  if (flash.size() < static_cast<size_t>(exception) * 4 + 4) return "?";
  uint32_t vector = 0;
  for (int i = 0; i < 4; ++i) vector |= static_cast<uint32_t>(flash[exception * 4 + i]) << (8 * i);
  const std::string name = core.image().functionAt(vector & ~1u);
  return name.empty() ? "?" : name;
}

}  // namespace

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: cycle-report --image ELF --memory-report FILE --out FILE [--seconds N]\n"
               "                    [--help] [--version]\n"
               "Runs the chip image on the emulated Cortex-M0 through every interrupt source\n"
               "and writes the measured cycles, CPU load, masked stretches and stack use.\n"
               "  --image ELF            the chip image (build/chip/supervisor.elf)\n"
               "  --memory-report FILE   the chip build's memory report (the static stack)\n"
               "  --out FILE             where the report goes\n"
               "  --seconds N            board seconds to run, 3 or more (default 6)\n"
               "  --help                 print this help and end\n"
               "  --version              print the version and end\n"
               "Exit status: 0 done, 1 stack over the static worst case, a fault or a\n"
               "violation, 2 a wrong command line or image.\n");
}

int main(int argc, char** argv) {
  std::string image, memoryReport, out;
  double seconds = 6.0;
  // GNU-style options (getopt_long): --opt VALUE and --opt=VALUE.
  enum : int { kImage = 1000, kMemoryReport, kOut, kSeconds, kVersion };
  static const option kLong[] = {{"image", required_argument, nullptr, kImage},
                                 {"memory-report", required_argument, nullptr, kMemoryReport},
                                 {"out", required_argument, nullptr, kOut},
                                 {"seconds", required_argument, nullptr, kSeconds},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case kImage: image = optarg; break;
      case kMemoryReport: memoryReport = optarg; break;
      case kOut: out = optarg; break;
      case kSeconds:
        seconds = std::strtod(optarg, &end);
        if (*optarg == '\0' || *end != '\0') seconds = 0;  // refused below
        break;
      case 'h': Usage(stdout); return 0;
      case kVersion: std::printf("cycle-report (board supervisor tools) %s\n", SUPERVISOR_VERSION); return 0;
      case ':':
        std::fprintf(stderr, "cycle-report: %s needs a value\n", argv[optind - 1]);
        Usage(stderr);
        return 2;
      default:
        std::fprintf(stderr, "cycle-report: unknown option %s\n", argv[optind - 1]);
        Usage(stderr);
        return 2;
    }
  }
  if (optind < argc || image.empty() || out.empty() || !(seconds >= 3.0 && seconds <= 1e6)) {
    std::fprintf(stderr, "cycle-report: --image and --out are needed, --seconds 3 or more\n");
    Usage(stderr);
    return 2;
  }
  std::unique_ptr<sim::Board> made;
  try {
    made = std::make_unique<sim::Board>(sim::BoardOptions{image});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cycle-report: %s\n", e.what());
    return 2;
  }
  sim::Board& board = *made;
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  // Start-up, then the measured stretch: a command every 100 ms, the host
  // polling the window every 20 ms and feeding the kernel watchdog, one
  // self-reset of the host.
  board.runFor(2500 * sim::kMilli);
  core.clearStats();
  core.recordRuns(true);
  sim::HostWindowClient window(board.host());
  const sim::Nanos start = board.now();
  const sim::Nanos end = start + static_cast<sim::Nanos>(seconds * 1e9);
  const char* commands[] = {"GetSwVer", "GetDebugMsg", "GetTemperature 1", "GetFanRPM 1", "GetPowerSense 1"};
  bool hostReset = false;
  uint64_t i2cBytes = 0, serialCharacters = 0;  // data bytes on the host bus, characters typed
  for (int n = 0; board.now() < end; ++n) {
    if (n % 5 == 0) {
      const std::string line = commands[(n / 5) % 5];
      board.terminal().typeLine(line);
      serialCharacters += line.size() + 1;
    }
    if (window.read(0, 27).ok()) i2cBytes += 1 + 27;  // the offset, the bytes read
    if (window.write(129, {1}).ok()) i2cBytes += 2;
    if (!hostReset && board.now() > start + sim::kSecond / 2) hostReset = board.hostReset().resetSelf();
    board.runFor(20 * sim::kMilli);
  }
  const sim::emu::CoreStats& stats = core.stats();
  std::ostringstream r;
  char line[256];
  r << "Cycle report: " << image << " on the emulated Cortex-M0 (cycles at HCLK " << board.chip().hclkHz() / 1000000
    << " MHz)\n";
  std::snprintf(line, sizeof line,
                "Scenario: %.1f s of board time after start-up: a serial command every 100 ms, the host\n"
                "reading the identification block and writing its boot progress every 20 ms, the 1 Hz\n"
                "pulse, one self-reset of the host.\n\n",
                seconds);
  r << line;
  r << "Handlers, cycles from entry to return (exception entry and return included):\n";
  std::snprintf(line, sizeof line, "  %-30s %7s %7s %7s %7s\n", "handler (vector)", "runs", "min", "median", "max");
  r << line;
  for (const auto& [exception, runs] : stats.handlerCycles) {
    const Figures f = Summarise(runs);
    const std::string name = HandlerName(core, exception) + " (" + std::to_string(exception) + ")";
    std::snprintf(line, sizeof line, "  %-30s %7zu %7u %7u %7u\n", name.c_str(), f.runs, f.min, f.median, f.max);
    r << line;
  }
  // Per unit of work: every handler cycle over the data it moved.
  const auto total = [&stats](int exception) {
    uint64_t sum = 0;
    const auto it = stats.handlerCycles.find(exception);
    if (it != stats.handlerCycles.end()) {
      for (uint32_t c : it->second) sum += c;
    }
    return sum;
  };
  constexpr int kI2c1 = sim::kIrqBase + 23, kUsart1 = sim::kIrqBase + 27;
  if (i2cBytes > 0) {
    std::snprintf(line, sizeof line,
                  "  I2C1 slave handler: %.0f cycles per data byte (%llu bytes, address and STOP events included)\n",
                  static_cast<double>(total(kI2c1)) / i2cBytes, static_cast<unsigned long long>(i2cBytes));
    r << line;
  }
  if (serialCharacters > 0) {
    std::snprintf(line, sizeof line,
                  "  USART1 handler: %.0f cycles per received character (%llu typed; replies sent by the main loop)\n",
                  static_cast<double>(total(kUsart1)) / serialCharacters,
                  static_cast<unsigned long long>(serialCharacters));
    r << line;
  }
  const Figures pass = Summarise(stats.mainLoopPasses);
  std::snprintf(line, sizeof line,
                "\nMain loop pass (MainLoopPass to MainLoopPass, handlers and sleep excluded): %zu passes,\n"
                "  min %u, median %u, max %u cycles\n",
                pass.runs, pass.min, pass.median, pass.max);
  r << line;
  // CPU load per whole board second of the stretch.
  double lowest = 100.0, highest = 0.0, sum = 0.0;
  int counted = 0;
  const size_t first = static_cast<size_t>(start / sim::kSecond) + 1;
  for (size_t s = first; s < stats.activeNsPerSecond.size() && (s + 1) * sim::kSecond <= board.now(); ++s) {
    const double load = 100.0 * static_cast<double>(stats.activeNsPerSecond[s]) / 1e9;
    lowest = std::min(lowest, load);
    highest = std::max(highest, load);
    sum += load;
    ++counted;
  }
  if (counted > 0) {
    std::snprintf(line, sizeof line, "CPU load per board second (%d seconds): min %.2f %%, mean %.2f %%, max %.2f %%\n",
                  counted, lowest, sum / counted, highest);
    r << line;
  }
  const std::string maskedIn = core.image().functionAt(stats.longestMaskedAt);
  std::snprintf(line, sizeof line, "Longest stretch with PRIMASK set: %u cycles (%.2f us), from 0x%08X (%s)\n",
                stats.longestMaskedCycles, stats.longestMaskedCycles * 1e6 / board.chip().hclkHz(),
                stats.longestMaskedAt, maskedIn.empty() ? "?" : maskedIn.c_str());
  r << line;
  const long worst = memoryReport.empty() ? -1 : StaticWorstStack(memoryReport);
  const uint32_t used = core.stackHighWater();
  std::snprintf(line, sizeof line, "Stack high-water mark (RAM painted at power-on, scanned now): %u B", used);
  r << line;
  if (worst >= 0) {
    std::snprintf(line, sizeof line, " of the static worst case %ld B (%s)\n", worst, memoryReport.c_str());
  } else {
    std::snprintf(line, sizeof line, " (no static worst case read)\n");
  }
  r << line;
  const std::vector<std::string> violations = board.violations();
  for (const std::string& v : violations) r << "violation: " << v << "\n";
  std::ofstream(out) << r.str();
  std::fputs(r.str().c_str(), stdout);
  if (!violations.empty()) return 1;
  if (worst >= 0 && static_cast<long>(used) > worst) {
    std::fprintf(stderr, "cycle-report: the measured stack (%u B) exceeds the static worst case (%ld B)\n", used,
                 worst);
    return 1;
  }
  return 0;
}
