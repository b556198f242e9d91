// The tick handler and the I2C slave handler of the chip image in core
// cycles: the image's machine code on an emulated Cortex-M0 (libunicorn)
// against the board's register models, each instruction charged with the
// Cortex-M0 cycle table at the flash wait states the firmware sets (one at
// 48 MHz), plus exception entry and return (16 each).
//
// The image runs function by function on the emulated core
// (sim::emu::EmulatedCore::call, through handler_cycles_image), the same
// cycle accounting as board-sim --chip-image and the cycle report.
//
// The firmware's own set-up runs first on the emulated core (HAL_Init, the
// clock tree, the register window and the I2C1 slave), so the models are in
// the state the handlers find on the board. Then:
// - the tick handler is called with the timers and counters set for each
//   case (no rollover with the timers stopped, as after start, running,
//   expiring, expired, the serial receiver check running with and without
//   a received line waiting; the second and the minute rollover);
// - a host master on I2C1 reads the write-unlock key at 144, writes it back
//   to 148-151, reads the watchdog state at 251, writes a register and reads
//   the identification block; every interrupt the I2C1 model raises is taken
//   on the emulated core, and its cycles are filed by the path the handler
//   serves (address match, offset byte, data byte, byte requested at an
//   offset, the NACK that ends a read, STOP).
// Exits 1 when a path was not taken or the handlers did not do their work
// (the key read back differs, the window stays locked, a timer not counted).
//
// Usage: handler_cycles [build/chip/supervisor.elf]
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "emu/m0_cycles.h"
#include "firmware/hostif/I2CRegisterMap.h"
#include "firmware/serial/Uart.h"
#include "handler_cycles_image.h"
#include "mcu/chip.h"
#include "mcu/core_peripherals.h"
#include "mcu/flash_interface.h"
#include "mcu/i2c.h"

namespace {

using chipimage::ChipImage;

constexpr unsigned kEntryReturn = sim::emu::kExceptionEntryCycles + sim::emu::kExceptionReturnCycles;
constexpr int kIrqI2c1 = 23;
constexpr uint32_t kI2c1Base = 0x40005400u;
// I2C_ISR bits.
constexpr uint32_t kTxis = 1u << 1, kRxne = 1u << 2, kAddr = 1u << 3, kNackf = 1u << 4, kStopf = 1u << 5;
constexpr uint32_t kErrors = (1u << 8) | (1u << 9) | (1u << 10);
constexpr uint32_t kDir = 1u << 16;

// The tick's software timers, in the order the tick counts them: in an image
// with the timer table, its members in this order, the second count after them.
const char* const kTimers[] = {
    "SecureKeyTimer",          "VoltageReadTimer",  "TempFanReadTimer",
    "TempSendTimer",           "RgbTimer",          "RgbTimeOutTimer",
    "FanRprmReadTimer",        "I2CSecureKeyTimer", "I2CPlanedRebootReasonTimer",
    "MainWatchDogKernelTimer", "UartRxCheckTimer",  "DebugSendTimer",
    "IWDGRefreshTimer",
};

struct Cycles {
  uint64_t withWaits;  // at the wait states in force; entry and return included
  uint64_t noWaits;    // the same at zero wait states
};

struct Row {
  std::string name;
  std::vector<Cycles> cycles;
  unsigned goal;
};

class Rig {
 public:
  explicit Rig(const std::string& elf) : image(elf, chip) {
    // The platform and the parts of the set-up the two handlers depend on.
    image.call("HAL_Init()");
    image.call("SystemClock_Config()");
    image.call("I2C_EE_Data_Init(I2C_HandleTypeDef*)", {image.symbol("hi2c_Bus_D")});
    image.call("I2C_Slave_Init(I2C_HandleTypeDef*, I2C_TypeDef*)", {image.symbol("hi2c_Bus_D"), kI2c1Base});
    image.call("SetEEPromStaticData()");
    window = image.symbol("I2C_Slave_EEPromData");
  }

  sim::Scheduler sched;
  sim::Chip chip{sched};
  ChipImage image;
  uint32_t window = 0;
  std::map<std::string, std::vector<Cycles>> taken;  // path -> cycles
  bool everyOffset = false;                          // data bytes and bytes read filed as the offset sweep

  uint32_t var(const char* name) {
    if (image.hasSymbol("TickTimerTable")) {
      const uint32_t table = image.symbol("TickTimerTable");
      for (size_t i = 0; i < std::size(kTimers); ++i) {
        if (std::string(kTimers[i]) == name) return table + 4u * static_cast<uint32_t>(i);
      }
    }
    return image.symbol(name);
  }
  uint32_t secondCount() {
    if (image.hasSymbol("TickTimerTable")) return image.symbol("TickTimerTable") + 4u * std::size(kTimers);
    return image.symbol("(anonymous namespace)::secTick");
  }

  // Every exception the models have pending, on the emulated core, as the
  // NVIC takes them (priority order, the active one blocking its equals).
  void dispatch() {
    for (;;) {
      const int e = chip.core().nextToTake();
      if (e == 0) return;
      const std::string path = e == sim::kIrqBase + kIrqI2c1 ? i2cPath()
                               : e == sim::kExceptionSysTick
                                   ? std::string("SysTick_Handler (during the host's transfers)")
                                   : "exception " + std::to_string(e);
      const uint32_t vector = image.read32(ChipImage::kFlashBase + 4u * static_cast<uint32_t>(e)) & ~1u;
      chip.core().enter(e);
      const chipimage::CallResult r = image.call(vector, {}, 100000);
      chip.core().leave(e);
      taken[path].push_back({r.cycles + kEntryReturn, r.cyclesNoWait + kEntryReturn});
    }
  }

  // Runs the board until `done`, taking interrupts as they come.
  void runUntil(const std::function<bool()>& done) {
    const sim::Nanos limit = sched.now() + 50 * sim::kMilli;
    for (;;) {
      dispatch();
      if (done()) return;
      const sim::Nanos next = chip.nextWake();
      if (next == sim::kNever || next > limit) throw chipimage::Fault("the host's I2C step did not complete");
      sched.runUntil(next);
    }
  }
  void runFor(sim::Nanos d) {
    const sim::Nanos until = sched.now() + d;
    runUntil([&] {
      if (sched.now() >= until) return true;
      if (chip.nextWake() > until) sched.runUntil(until);
      return false;
    });
  }

  // ---- the host as master on I2C1
  bool start(bool read) {
    bool done = false, ack = false;
    chip.i2c1().externalStart(static_cast<uint8_t>(kHostSlaveAddress | (read ? 1u : 0u)), [&](bool a) {
      ack = a;
      done = true;
    });
    runUntil([&] { return done; });
    return ack;
  }
  bool write(uint8_t byte) {
    bool done = false, ack = false;
    chip.i2c1().externalWrite(byte, [&](bool a) {
      ack = a;
      done = true;
    });
    runUntil([&] { return done; });
    return ack;
  }
  uint8_t read(bool ack) {
    bool done = false;
    uint8_t got = 0;
    chip.i2c1().externalRead(ack, [&](uint8_t b) {
      got = b;
      done = true;
    });
    runUntil([&] { return done; });
    return got;
  }
  void stop() {
    chip.i2c1().externalStop();
    runFor(100 * sim::kMicro);
  }
  std::vector<uint8_t> readAt(uint8_t offset, int n) {
    std::vector<uint8_t> got;
    if (!start(false) || !write(offset) || !start(true)) throw chipimage::Fault("register read refused");
    for (int i = 0; i < n; ++i) got.push_back(read(i + 1 < n));
    stop();
    return got;
  }
  void writeAt(uint8_t offset, const std::vector<uint8_t>& bytes) {
    if (!start(false) || !write(offset)) throw chipimage::Fault("register write refused");
    for (uint8_t b : bytes) write(b);
    stop();
  }

 private:
  // The path the I2C handler is about to serve, from the flags and the
  // engine's offset (the image's first byte, then the 256-byte window).
  std::string i2cPath() {
    const uint32_t isr = chip.i2c1().isr();
    const uint8_t o = image.read8(window);
    const uint8_t state = image.read8(window + 257u);
    const std::string at = " at " + std::to_string(o);
    std::string p = "I2C1_IRQHandler, ";
    if ((isr & kErrors) != 0u) return p + "bus error";
    if ((isr & kAddr) != 0u && (isr & kStopf) == 0u)
      return p + ((isr & kDir) != 0u ? "address, read" : "address, write");
    if ((isr & kRxne) != 0u) {
      if (state == 1u) return p + "offset byte";
      if (everyOffset) return p + "data byte, each offset 0-255";
      if (o == RegSecureKeyAnswerLast) return p + "data byte at 151 (key check)";
      return p + "data byte";
    }
    if ((isr & kTxis) != 0u) {
      if (everyOffset) return p + "byte read, each offset 0-255";
      if (o == RegSecureKey) return p + "byte read at 144 (key made)";
      if (o == RegWatchdogState) return p + "byte read at 251 (watchdog state)";
      return p + "byte read";
    }
    if ((isr & kNackf) != 0u && (isr & kStopf) != 0u) return p + "NACK and STOP";
    if ((isr & kStopf) != 0u) return p + "STOP";
    if ((isr & kNackf) != 0u) return p + "NACK";
    return p + "nothing to serve";
  }
};

struct TickCase {
  const char* name;
  int32_t timers;    // every timer's value
  int32_t receiver;  // the serial receiver check's timer
  bool lineWaits;    // a received line waits in the ring
  uint16_t secTick;  // before the tick
  uint8_t minuteTick;
  bool counters;  // the over-temperature and normal-temperature counts active
  bool rollover;  // the second rolls over on this tick
};

std::string Range(const std::vector<Cycles>& v, uint64_t Cycles::*field) {
  if (v.empty()) return "-";
  uint64_t lo = ~0ull, hi = 0;
  for (const Cycles& c : v) {
    lo = std::min(lo, c.*field);
    hi = std::max(hi, c.*field);
  }
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

int Run(const std::string& elf) {
  Rig rig(elf);
  ChipImage& img = rig.image;
  std::vector<Row> rows;
  std::vector<std::string> errors;

  // ---- the tick
  const uint32_t tick = img.symbol("SysTick_Handler");
  const uint32_t secTick = rig.secondCount();
  const uint32_t lines = img.symbol("SerialHost") + static_cast<uint32_t>(offsetof(SerialHostTypeDef, UsedBuffer));
  const TickCase cases[] = {
      {"SysTick_Handler, no rollover, timers stopped", -1, -1, false, 10, 0, false, false},
      {"SysTick_Handler, no rollover, timers as at start", 0, 0, false, 10, 0, false, false},
      {"SysTick_Handler, no rollover, every timer running", 5000, 5000, false, 10, 0, false, false},
      {"SysTick_Handler, no rollover, running, a line waits", 5000, 5000, true, 10, 0, false, false},
      {"SysTick_Handler, no rollover, every timer expiring", 1, 1, false, 10, 0, false, false},
      {"SysTick_Handler, no rollover, every timer expired", 0, 0, false, 10, 0, false, false},
      {"SysTick_Handler, no rollover, stopped, receiver running", -1, 5000, false, 10, 0, false, false},
      {"SysTick_Handler, no rollover, stopped, receiver, a line", -1, 5000, true, 10, 0, false, false},
      {"SysTick_Handler, second rollover (LD14)", 5000, 5000, false, 999, 10, false, true},
      {"SysTick_Handler, minute rollover, counters active", 5000, 5000, false, 999, 59, true, true},
  };
  const auto isReceiver = [](const char* t) { return std::string(t) == "UartRxCheckTimer"; };
  for (const TickCase& c : cases) {
    Row row{c.name, {}, c.rollover ? 0u : 150u};
    for (int pass = 0; pass < 3; ++pass) {
      for (const char* t : kTimers)
        img.write32(rig.var(t), static_cast<uint32_t>(isReceiver(t) ? c.receiver : c.timers));
      img.write8(lines, c.lineWaits ? 1 : 0);
      if (std::string(c.name).find("as at start") !=
          std::string::npos) {  // the load values: the first pass's timers due, the LED timeout running
        for (const char* t : kTimers) img.write32(rig.var(t), 0xFFFFFFFFu);
        img.write32(rig.var("UartRxCheckTimer"), 0);
        img.write32(rig.var("IWDGRefreshTimer"), 0);
        img.write32(rig.var("RgbTimeOutTimer"), 1000);
        img.write32(rig.var("TempFanReadTimer"), 1000);
      }
      img.write16(secTick, c.secTick);
      img.write8(rig.var("MinuteTick"), c.minuteTick);
      img.write8(rig.var("OvertempTimerActive"), c.counters ? 1 : 0);
      img.write8(rig.var("NormalTempTimerActive"), c.counters ? 1 : 0);
      const uint32_t ticksBefore = img.read32(rig.var("uwTick"));
      const uint16_t upBefore = img.read8(rig.var("SystemUpTimer"));
      const chipimage::CallResult r = img.call(tick, {}, 10000);
      row.cycles.push_back({r.cycles + kEntryReturn, r.cyclesNoWait + kEntryReturn});
      // The tick's work done: the platform tick, every running timer, the second.
      if (img.read32(rig.var("uwTick")) != ticksBefore + 1u)
        errors.push_back(std::string(c.name) + ": uwTick not advanced");
      if (std::string(c.name).find("as at start") == std::string::npos) {
        for (const char* t : kTimers) {
          const int32_t before = isReceiver(t) ? c.receiver : c.timers;
          const bool counts = before > 0 && !(isReceiver(t) && c.lineWaits);
          if (static_cast<int32_t>(img.read32(rig.var(t))) != (counts ? before - 1 : before)) {
            errors.push_back(std::string(c.name) + ": " + t);
          }
        }
      }
      if (img.read16(secTick) != (c.rollover ? 0u : c.secTick + 1u))
        errors.push_back(std::string(c.name) + ": second count");
      if (c.minuteTick == 59 && img.read8(rig.var("SystemUpTimer")) != upBefore + 1u) {
        errors.push_back(std::string(c.name) + ": uptime minute not counted");
      }
    }
    rows.push_back(row);
  }

  // ---- the host on the register window (the timers stopped, so that the
  // watchdog countdown read at 251 can be compared after the read)
  for (const char* t : kTimers) img.write32(rig.var(t), 0xFFFFFFFFu);
  img.write8(lines, 0);
  for (int pass = 0; pass < 3; ++pass) {
    const std::vector<uint8_t> key = rig.readAt(RegSecureKey, 4);
    const uint32_t issued = img.read32(rig.var("SecureKeyForTimeOut"));
    const uint32_t got = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
    if (issued == 0u || got != issued)
      errors.push_back("key read at 144: the host read another key than the one issued");
    img.write8(rig.var("SecurityWriteEnable"), 0);
    rig.writeAt(RegSecureKeyAnswer, key);
    if (img.read8(rig.var("SecurityWriteEnable")) != 1u)
      errors.push_back("key written to 148-151: the window stayed locked");
    const std::vector<uint8_t> state = rig.readAt(RegWatchdogState, 5);
    const uint32_t kernel = img.read32(rig.var("MainWatchDogKernelTimer"));
    const uint32_t shown =
        (uint32_t{state[1]} << 24) | (uint32_t{state[2]} << 16) | (uint32_t{state[3]} << 8) | state[4];
    if (shown != kernel) errors.push_back("watchdog state read at 251: the kernel countdown read back differs");
    rig.writeAt(RegBootProgress, {0x01});
    (void)rig.readAt(0, 8);
  }
  // ---- each offset of the window once: a byte written, the window unlocked
  // and then locked (the byte the window holds written again, the triggers
  // it raises cleared), and a byte read
  rig.everyOffset = true;
  const uint32_t triggers = img.symbol("EETriggerData");
  for (const bool unlocked : {true, false}) {
    img.write32(rig.var("I2CSecureKeyTimer"), 2000);
    for (int o = 0; o < 256; ++o) {
      img.write8(rig.var("SecurityWriteEnable"), unlocked ? 1 : 0);  // the key at 148-151 written again unlocks
      const uint8_t held = img.read8(rig.window + 1u + static_cast<uint32_t>(o));
      rig.writeAt(static_cast<uint8_t>(o), {held});
      img.write8(triggers, 0);
    }
  }
  for (int o = 0; o < 256; ++o) (void)rig.readAt(static_cast<uint8_t>(o), 1);
  rig.everyOffset = false;

  const char* const i2cPaths[] = {
      "I2C1_IRQHandler, address, write",
      "I2C1_IRQHandler, offset byte",
      "I2C1_IRQHandler, data byte",
      "I2C1_IRQHandler, data byte at 151 (key check)",
      "I2C1_IRQHandler, address, read",
      "I2C1_IRQHandler, byte read",
      "I2C1_IRQHandler, byte read at 144 (key made)",
      "I2C1_IRQHandler, byte read at 251 (watchdog state)",
      "I2C1_IRQHandler, NACK",
      "I2C1_IRQHandler, STOP",
      "I2C1_IRQHandler, data byte, each offset 0-255",
      "I2C1_IRQHandler, byte read, each offset 0-255",
  };
  for (const char* p : i2cPaths) {
    if (rig.taken[p].empty()) errors.push_back(std::string("path not taken: ") + p);
    rows.push_back({p, rig.taken[p], 200u});
    rig.taken.erase(p);
  }
  for (const auto& [path, cycles] : rig.taken) rows.push_back({path, cycles, 0u});

  std::printf("Handler cycles on the chip image %s\n", elf.c_str());
  std::printf(
      "(Cortex-M0 cycle table, %u flash wait state(s) in force, exception entry and return %u each included)\n\n",
      rig.chip.flash().latency(), sim::emu::kExceptionEntryCycles);
  std::printf("%-56s %9s %9s %9s %6s %5s\n", "handler, path", "cycles", "0 wait", "handler", "goal", "runs");
  for (const Row& r : rows) {
    uint64_t worst = 0;
    std::vector<Cycles> alone;
    for (const Cycles& c : r.cycles) {
      worst = std::max(worst, c.withWaits);
      alone.push_back({c.withWaits - kEntryReturn, c.noWaits - kEntryReturn});
    }
    const std::string goal = r.goal == 0 ? "" : std::to_string(r.goal) + (worst > r.goal ? "!" : "");
    std::printf("%-56s %9s %9s %9s %6s %5zu\n", r.name.c_str(), Range(r.cycles, &Cycles::withWaits).c_str(),
                Range(r.cycles, &Cycles::noWaits).c_str(), Range(alone, &Cycles::withWaits).c_str(), goal.c_str(),
                r.cycles.size());
  }
  std::printf(
      "\ncycles: entry to return with exception entry and return, at the wait states in force;\n"
      "0 wait: the same at zero wait states; handler: entry to return alone, at the wait states in force.\n"
      "goal: for the cycles column; ! marks a worst case above it.\n");
  for (const std::string& v : rig.chip.violations()) std::printf("\nboard violation: %s\n", v.c_str());
  for (const std::string& e : errors) std::fprintf(stderr, "handler_cycles: %s\n", e.c_str());
  return errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string elf = argc > 1 ? argv[1] : "build/chip/supervisor.elf";
  try {
    return Run(elf);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler_cycles: %s\n", e.what());
    return 1;
  }
}
