// Interrupts at any instruction: on the emulated chip an interrupt can be
// raised before any single instruction of the image, which the host build
// (interrupts only at register accesses) cannot do. Each sweep raises the
// interrupt whose handler shares the data before every instruction of one of
// the main loop's masked regions, and checks what a user would see after each:
// - the serial receive interrupt, completing a line, against the release of
//   a served line from the serial ring (waiting lines must match the slots
//   marked complete);
// - the I2C slave interrupt, raising a request bit, against the taking of
//   another request bit (no raised bit may be lost), and writing a command
//   register again against its read-and-clear (no command may be lost);
// - the I2C slave interrupt, taking a fresh key or a new announced reboot
//   reason from the host, against the withdrawal of an expired one (the
//   fresh one must stand: the host's unlock and its announcement), and
//   publishing the watchdog state at 251 against the watchdog's switch-off
//   (the host must never read it off with its countdown running);
// - the clock pulse (pin interrupt, line 4) against the main loop's blink
//   step with the pin interrupt off at the NVIC: six timer calls, so the
//   sweep follows a trace of the instructions the step executes (the LED
//   must show the pulse's colour, the pulse's own write must not be refused,
//   its on phase must stand);
// - the host-reset reaction (pin interrupt, line 6), emptying the serial ring,
//   against the copy of the oldest line out of it (a command must run whole
//   or not at all);
// - the tick, ending a minute, against the reboot bookkeeping's zeroing of
//   the uptime and its seconds (the next reboot must publish 0 minutes).
// The built image passes; the same image with the region's mask removed (its
// CPSID made a NOP, the blink step's call of the NVIC disable made two NOPs)
// must be caught.
//
// Every masked region of the main line in the image (CPSID ... CPSIE or MSR
// PRIMASK, and the one NVIC ICER ... ISER pair), and what covers it:
// - ReleaseSerialLine: the serial ring case above.
// - TakeTrigger, TakeRegister: the request-bit and command-register cases
//   above.
// - ClearSecureKeyForTimeOut, ClearPlanedRebootReason: the expiry cases.
// - HandleTrigger's watchdog switched off (the mode and the stopped
//   countdown, which the I2C slave interrupt publishes together at 251): the
//   watchdog case.
// - LedBlinkStep (EXTI4_15 off at the NVIC): the clock pulse case.
// - One store each, atomic on the M0 against any interrupt, so the image
//   without the mask behaves the same at every instruction; no case needed:
//   SetKernelTimer, StopKernelCountdown (inlined into HandleTrigger), the
//   over-temperature minutes zeroed in HandleTimer (OvertempTimer = 0, twice;
//   a 16-bit store after the check, not a read-modify-write) and the
//   normal-temperature minutes zeroed in ReadTempFanSens (twice).
// - SetNewMainTimeOutTime: a test of "stopped", which the tick never makes or
//   unmakes (it counts down to 0 and stays there), then one store: no case
//   needed.
// - DoFlashProg: CPSID without CPSIE before the jump into the built-in
//   bootloader; interrupts stay off: nothing to sweep.
// - TakeSerialLine: the host-reset case above (the receive interrupt never
//   writes a complete slot; the reaction empties the ring).
// - InitUsart1's two regions (the port, then the ring emptied and reception
//   armed): cannot be breached by the receive interrupt, shown by the
//   re-initialisation sweep on the image with both CPSIDs made NOPs (the
//   interrupt writes neither CR1 nor CR3, and the ring is emptied with
//   reception off).
// - I2C_Slave_Init (at start-up and at the host's re-initialisation request,
//   service command 0x81: the unlock, the key, the key's timer and the
//   announced reason's timer cleared, stores the I2C interrupt also makes
//   when it takes the key's answer at 151, issues a key at 144 or takes a
//   reason at 132): cannot be breached by the host's transfers. InitAll's
//   window reset just before (I2C_EE_Data_Init: the transfer's offset and
//   state reset, the window cleared) sends any transfer under way to offset 0,
//   and a fresh one needs 17 bit times (170 us) against 49 us from the reset
//   to the region's end. Shown by the window's re-initialisation sweep on the
//   image with the CPSID made a NOP (the host's answer held, let in before
//   each step: the window stays locked); without the reset as well the answer
//   unlocks it with the key's timer stopped.
// - SaveState_and_Reboot: the uptime and its seconds against the tick, the
//   tick case above (swept where the host resets itself: the reaction runs it
//   in the pin interrupt, which the tick pre-empts). Its colours and report
//   timers are single stores; the clock pulse, which shares the colours,
//   cannot come in the pin interrupt and is not swept against the main
//   line's run (DoCpuReset).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/Tick.h"
#include "devices/eeprom_24c02.h"
#include "devices/fan_controller.h"
#include "devices/host_reset_lines.h"
#include "devices/host_window_client.h"
#include "devices/real_time_clock.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "emu/chip_image.h"
#include "emu/emulated_core.h"
#include "emu/m0_cycles.h"
#include "hal_tim.h"
#include "hostif/I2C.h"
#include "mcu/chip.h"
#include "mcu/i2c.h"
#include "mcu/serial_line.h"
#include "mcu/usart.h"
#include "scratch_dir.h"
#include "serial/Uart.h"
#include "serial_console.h"
#include "supervision/KernelWatchdog.h"
#include "supervision/Trigger.h"

namespace {

const char* const kRelease = "ReleaseSerialLine(SerialLine const*)";
const char* const kTakeTrigger = "(anonymous namespace)::TakeTrigger(unsigned char)";

struct SweepResult {
  int instructions = 0;
  int fired = 0;                      // probes whose instruction ran
  std::vector<std::string> breaches;  // where an interrupt broke the ring
};

uint16_t HalfwordAt(const sim::emu::ChipImage& image, uint32_t address) {
  const uint32_t at = address - sim::emu::ChipImage::kFlashBase;
  return static_cast<uint16_t>(image.flash().at(at) | (image.flash().at(at + 1) << 8));
}

// ---- the Thumb instructions the sweeps look for in the image
//
// hw1 is an instruction's first half-word, hw2 the half-word after it.
constexpr uint16_t kCpsid = 0xB672u;  // cpsid i
constexpr uint16_t kCpsie = 0xB662u;  // cpsie i
constexpr uint16_t kNop = 0xBF00u;

bool IsReturn(uint16_t hw) { return (hw & 0xFF00u) == 0xBD00u || hw == 0x4770u; }  // pop {..., pc}; bx lr
bool IsMsrPrimask(uint16_t hw1, uint16_t hw2) { return (hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFFu) == 0x10u; }
bool IsBl(uint16_t hw1, uint16_t hw2) { return (hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xD000u; }
bool IsStoreImmediate(uint16_t hw) { return (hw & 0xF800u) == 0x6000u; }  // str rt, [rn, #imm]
bool IsLoadLiteral(uint16_t hw) { return (hw & 0xF800u) == 0x4800u; }     // ldr rt, [pc, #imm]
// b<cond> (not the undefined and svc encodings)
bool IsConditionalBranch(uint16_t hw) { return (hw & 0xF000u) == 0xD000u && (hw & 0x0E00u) != 0x0E00u; }

uint32_t BlTarget(uint32_t at, uint16_t hw1, uint16_t hw2) {
  const uint32_t s = (hw1 >> 10) & 1u;
  const uint32_t i1 = ~((hw2 >> 13) ^ s) & 1u, i2 = ~((hw2 >> 11) ^ s) & 1u;
  uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
  if (s != 0u) offset |= 0xFE000000u;
  return at + 4u + offset;
}

uint32_t ConditionalBranchTarget(uint32_t at, uint16_t hw) {
  return at + 4u + static_cast<uint32_t>(static_cast<int8_t>(hw & 0xFFu) * 2);
}

// The word a load from the literal pool at `at` reads.
uint32_t LiteralLoaded(const sim::emu::ChipImage& image, uint32_t at, uint16_t hw) {
  const uint32_t literal = ((at + 4u) & ~3u) + (hw & 0xFFu) * 4u;
  return HalfwordAt(image, literal) | (static_cast<uint32_t>(HalfwordAt(image, literal + 2)) << 16);
}

// Calls f(address, hw1, hw2) for each instruction of `fn`, all of its
// length (code after an early return as well; its literals, read as
// instructions, match none of the patterns looked for).
template <typename F>
void ForEachInstruction(const sim::emu::ChipImage& image, const sim::emu::ImageSymbol& fn, F f) {
  for (uint32_t a = fn.address; a + 2 <= fn.address + fn.size;) {
    const uint16_t hw1 = HalfwordAt(image, a), hw2 = HalfwordAt(image, a + 2);
    f(a, hw1, hw2);
    a += sim::emu::isThumb32(hw1) ? 4u : 2u;
  }
}

// The addresses of a function's instructions in order, to its first return
// (its literals follow).
std::vector<uint32_t> Instructions(const sim::emu::ChipImage& image, const sim::emu::ImageSymbol& fn) {
  std::vector<uint32_t> out;
  for (uint32_t a = fn.address; a < fn.address + fn.size;) {
    const uint16_t hw = HalfwordAt(image, a);
    out.push_back(a);
    if (IsReturn(hw)) break;
    a += sim::emu::isThumb32(hw) ? 4u : 2u;
  }
  return out;
}

// Whether the instruction at `a` calls `target` (false for no function).
bool Calls(const sim::emu::ImageSymbol* target, uint32_t a, uint16_t hw1, uint16_t hw2) {
  return target != nullptr && IsBl(hw1, hw2) && BlTarget(a, hw1, hw2) == target->address;
}

// A stretch of a function run with an interrupt kept out: from a CPSID to
// the MSR PRIMASK (or CPSIE) that lets interrupts in again, or from a call
// of the NVIC disable to a call of the NVIC enable.
struct MaskedRegion {
  uint32_t mask = 0;                   // the CPSID, or the call of the disable
  uint32_t unmask = 0;                 // the MSR or CPSIE, or the call of the enable; 0 when interrupts stay off
  bool byNvic = false;                 // masked by the calls
  std::vector<uint32_t> instructions;  // from `mask` to `unmask`, both included, in address order
  // The half-words that make a copy of the image run the region unmasked:
  // the CPSID made a NOP, the call of the disable two.
  std::vector<uint16_t> unmasked() const { return std::vector<uint16_t>(byNvic ? 2u : 1u, kNop); }
};

const char* const kNvicDisable = "HAL_NVIC_DisableIRQ(IRQn_Type)";
const char* const kNvicEnable = "HAL_NVIC_EnableIRQ(IRQn_Type)";

// The masked regions of `function` in `image`, in the order they start;
// empty when the image has no such function.
std::vector<MaskedRegion> MaskedRegions(const sim::emu::ChipImage& image, const char* function) {
  std::vector<MaskedRegion> done;
  const sim::emu::ImageSymbol* fn = image.symbol(function);
  if (fn == nullptr) return done;
  const sim::emu::ImageSymbol* disable = image.symbol(kNvicDisable);
  const sim::emu::ImageSymbol* enable = image.symbol(kNvicEnable);
  std::vector<MaskedRegion> open(2);  // [0]: PRIMASK, [1]: the NVIC
  ForEachInstruction(image, *fn, [&](uint32_t a, uint16_t hw1, uint16_t hw2) {
    const bool starts[2] = {hw1 == kCpsid, Calls(disable, a, hw1, hw2)};
    const bool ends[2] = {hw1 == kCpsie || IsMsrPrimask(hw1, hw2), Calls(enable, a, hw1, hw2)};
    for (int k = 0; k < 2; ++k) {
      MaskedRegion& r = open[k];
      if (r.instructions.empty() && !starts[k]) continue;
      if (r.instructions.empty()) {
        r.mask = a;
        r.byNvic = k == 1;
      }
      r.instructions.push_back(a);
      if (!ends[k]) continue;
      r.unmask = a;
      done.push_back(std::move(r));
      r = MaskedRegion{};
    }
  });
  for (MaskedRegion& r : open) {
    if (!r.instructions.empty()) done.push_back(std::move(r));  // interrupts stay off
  }
  std::sort(done.begin(), done.end(), [](const MaskedRegion& x, const MaskedRegion& y) { return x.mask < y.mask; });
  return done;
}

// The function to sweep in the image a board runs, with the core's probes
// on; nullptr (and a failure) when the image has no such function.
const sim::emu::ImageSymbol* SweptFunction(sim::emu::EmulatedCore& core, const char* function) {
  core.enableProbes();
  const sim::emu::ImageSymbol* fn = core.image().symbol(function);
  if (fn == nullptr) ADD_FAILURE() << "no " << function << " in " << core.image().path();
  return fn;
}

SweepResult SweepRelease(const std::string& imagePath) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  const sim::emu::ImageSymbol* fn = SweptFunction(core, kRelease);
  if (fn == nullptr) return result;
  const auto started = [&board] { return serialtest::WaitForBanner(board); };
  if (!started()) {
    ADD_FAILURE() << "no banner";
    return result;
  }
  const sim::SerialWaveform lineFeed = sim::EncodeSerial('\n', board.terminal().format());
  for (uint32_t a : Instructions(core.image(), *fn)) {
    ++result.instructions;
    bool fired = false;
    core.setProbe(a, 1, [&] {
      fired = true;
      board.chip().usart1().receive(lineFeed);  // an empty line completes in the receive interrupt
    });
    board.terminal().typeLine("GetSwVer");
    board.runFor(40 * sim::kMilli);
    core.setProbe(0, 0, nullptr);
    result.fired += fired;
    const auto ring = core.global<SerialHostTypeDef>("SerialHost");
    int complete = 0;
    for (int i = 0; i < kSerialSlots; ++i) complete += ring.Complete[i] != 0u;
    if (complete != ring.UsedBuffer) {
      char text[96];
      std::snprintf(text, sizeof text, "before 0x%08X: %d lines complete, UsedBuffer %u", a, complete, ring.UsedBuffer);
      result.breaches.push_back(text);
      board.powerCycle();  // a fresh ring for the next instruction
      board.terminal().clearReceived();
      if (!started()) break;
    }
  }
  return result;
}

using Patch = std::pair<uint32_t, std::vector<uint16_t>>;  // half-words at an address

// A copy of the built ELF file with each patch's half-words in place ("" when
// an address is not in a loadable segment).
std::string PatchedImage(const std::string& dir, const std::vector<Patch>& patches) {
  std::ifstream in(boardtest::BuiltChipImage(), std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (elf.size() < sizeof(Elf32_Ehdr)) return "";
  Elf32_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (const Patch& patch : patches) {
    const uint32_t address = patch.first;
    const uint32_t length = 2u * static_cast<uint32_t>(patch.second.size());
    bool placed = false;
    for (int i = 0; i < eh.e_phnum && !placed; ++i) {
      Elf32_Phdr ph;
      std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
      if (ph.p_type != PT_LOAD || address < ph.p_paddr || address - ph.p_paddr + length > ph.p_filesz) continue;
      std::memcpy(&elf[ph.p_offset + (address - ph.p_paddr)], patch.second.data(), length);
      placed = true;
    }
    if (!placed) return "";
  }
  const std::string path = dir + "/unmasked.elf";
  std::ofstream(path, std::ios::binary) << elf;
  return path;
}

std::string PatchedImage(const std::string& dir, uint32_t address, const std::vector<uint16_t>& halfwords) {
  return PatchedImage(dir, std::vector<Patch>{{address, halfwords}});
}

// A copy of the built ELF file with the first CPSID of `function` made a NOP.
// A step of a traced region at which the interrupt broke what the region
// guards, and what a user would see.
struct BreachedStep {
  size_t step;
  uint32_t address;
  std::string seen;
};

// One line per stretch of breached steps in a row with the same symptom.
void DescribeStretches(const std::vector<BreachedStep>& hits, const sim::emu::ChipImage& image,
                       std::vector<std::string>& out) {
  for (size_t i = 0; i < hits.size();) {
    size_t j = i;
    while (j + 1 < hits.size() && hits[j + 1].step == hits[j].step + 1 && hits[j + 1].seen == hits[i].seen) ++j;
    char text[320];
    std::snprintf(text, sizeof text, "steps %zu-%zu, before 0x%08X (in %s) to 0x%08X: %s", hits[i].step, hits[j].step,
                  hits[i].address, image.functionAt(hits[i].address).c_str(), hits[j].address, hits[i].seen.c_str());
    out.push_back(text);
    i = j + 1;
  }
}

// The built chip image, for finding its regions and patching copies of it.
bool LoadBuiltImage(sim::emu::ChipImage& image) {
  std::string error;
  return image.load(boardtest::BuiltChipImage(), &error);
}

// The masked regions of `function` in the built image.
std::vector<MaskedRegion> BuiltRegions(const char* function) {
  sim::emu::ChipImage image;
  if (!LoadBuiltImage(image)) return {};
  return MaskedRegions(image, function);
}

// A copy of the built ELF file with the first masked region of `function`
// unmasked ("" when it has none).
std::string UnmaskedImage(const std::string& dir, const char* function) {
  const std::vector<MaskedRegion> regions = BuiltRegions(function);
  if (regions.empty()) return "";
  return PatchedImage(dir, regions.front().mask, regions.front().unmasked());
}

// The window's registers as the image lays them out (the handle pointer
// after them differs in size between the machines and is left out).
struct WindowBytes {
  uint8_t offset;
  uint8_t data[256];
};

constexpr uint32_t kNvicIser = 0xE000E100u, kNvicIcer = 0xE000E180u;
constexpr uint32_t kI2c1Line = 1u << 23;  // I2C1_IRQn

// A fresh start of the board for the sweep's step before `a`, the window
// unlocked; false (and a failure) when that fails.
bool StartedUnlocked(sim::Board& board, uint32_t a) {
  // Power is cut between the store's transactions, so each step starts
  // from a store as it was left.
  if (!board.runUntil([&] { return !board.eepromPins().inTransaction(); }, 100 * sim::kMilli)) {
    ADD_FAILURE() << "the store's bus stays busy before 0x" << std::hex << a;
    return false;
  }
  board.powerCycle();
  if (!boardtest::WaitUntilStarted(board)) {
    ADD_FAILURE() << "no start before 0x" << std::hex << a;
    return false;
  }
  sim::HostWindowClient w(board.host());
  uint32_t key = 0;
  if (!w.readKey(&key) || w.answerKey(key).status != 0) {
    ADD_FAILURE() << "window not unlocked";
    return false;
  }
  return true;
}

// The I2C slave interrupt against the main loop's taking of a raised request
// bit: one host write of 129 (boot progress) and 130 (reboot request,
// unlocked). The first byte raises its bit; the second is held in the receive
// register with the I2C1 line off at the interrupt controller, so the main
// loop (after its wait for the write's end) takes the boot progress bit with
// the byte still pending. Before each instruction of the take, the line is
// let on: the handler stores the byte and raises the reboot request's bit.
// After it, a reboot request that is in the register with its bit gone was
// lost to the take's read-modify-write.
SweepResult SweepTakeTrigger(const std::string& imagePath) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  const sim::emu::ImageSymbol* fn = SweptFunction(core, kTakeTrigger);
  if (fn == nullptr) return result;
  constexpr uint8_t kReason = 0x5A;
  for (uint32_t a : Instructions(core.image(), *fn)) {
    ++result.instructions;
    if (!StartedUnlocked(board, a)) break;
    bool fired = false;
    core.setProbe(a, 1, [&] {
      fired = true;
      board.chip().busWrite(kNvicIser, kI2c1Line);
    });
    sim::I2c& i2c = board.chip().i2c1();
    i2c.externalStart(kHostSlaveAddress, [&](bool) {
      i2c.externalWrite(RegBootProgress, [&](bool) {
        i2c.externalWrite(0x01, [&](bool) {
          board.chip().busWrite(kNvicIcer, kI2c1Line);
          i2c.externalWrite(kReason, [&](bool) { i2c.externalStop(); });
        });
      });
    });
    board.runFor(60 * sim::kMilli);
    core.setProbe(0, 0, nullptr);
    result.fired += fired;
    const auto window = core.global<WindowBytes>("I2C_Slave_EEPromData");
    const uint8_t raised = core.global<uint8_t>("EETriggerData");
    if (fired && window.data[RegRebootRequest] == kReason && (raised & TrigRebootRequest) == 0u) {
      char text[96];
      std::snprintf(text, sizeof text, "before 0x%08X: the reboot request's bit lost", a);
      result.breaches.push_back(text);
    }
  }
  return result;
}

// The I2C slave interrupt against the main loop's read-and-clear of a
// command register (TakeRegister): two host writes of the service command
// register, 0x12 (no command) and then 0x80 (the serial port set up afresh,
// counted in UartRxReInitCnt). A time-out write ahead of them keeps the main
// loop in its store writes while both arrive; the second one's byte is held
// in the receive register with the I2C1 line off at the interrupt
// controller, so the main loop takes the register with that byte pending.
// Before each instruction of the take the line is let on: the handler
// stores 0x80 and raises the command's bit again. Taken before the load or
// after the clear, 0x80 is carried out (now or in the next pass); taken
// between them without the mask, the clear wipes it and the next pass finds
// 0: the command is lost.
const char* const kTakeRegister = "(anonymous namespace)::TakeRegister(unsigned char)";

SweepResult SweepTakeRegister(const std::string& imagePath) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  const sim::emu::ImageSymbol* fn = SweptFunction(core, kTakeRegister);
  if (fn == nullptr) return result;
  for (uint32_t a : Instructions(core.image(), *fn)) {
    ++result.instructions;
    if (!StartedUnlocked(board, a)) break;
    const uint16_t reInits = core.global<uint16_t>("UartRxReInitCnt");
    bool fired = false;
    core.setProbe(a, 1, [&] {
      fired = true;
      board.chip().busWrite(kNvicIser, kI2c1Line);
    });
    sim::I2c& i2c = board.chip().i2c1();
    const auto write = [&i2c](uint8_t offset, uint8_t value, std::function<void()> then) {
      i2c.externalStart(kHostSlaveAddress, [&i2c, offset, value, then](bool) {
        i2c.externalWrite(offset, [&i2c, value, then](bool) {
          i2c.externalWrite(value, [&i2c, then](bool) {
            i2c.externalStop();
            then();
          });
        });
      });
    };
    write(RegKernelTimeOut, 30, [&] {
      write(RegServiceCommand, 0x12, [&] {
        i2c.externalStart(kHostSlaveAddress, [&](bool) {
          i2c.externalWrite(RegServiceCommand, [&](bool) {
            board.chip().busWrite(kNvicIcer, kI2c1Line);
            i2c.externalWrite(0x80, [&](bool) { i2c.externalStop(); });
          });
        });
      });
    });
    board.runFor(150 * sim::kMilli);
    core.setProbe(0, 0, nullptr);
    result.fired += fired;
    const uint16_t after = core.global<uint16_t>("UartRxReInitCnt");
    if (fired && after == reInits) {
      char text[96];
      std::snprintf(text, sizeof text, "before 0x%08X: the second command lost", a);
      result.breaches.push_back(text);
    }
  }
  return result;
}

// ---- the clock pulse against the main loop's blink step
//
// The loop's blink step (its dark phase, its fallback on phase) runs with
// the pin interrupt (EXTI4_15) off at the interrupt controller: six timer
// calls, three channel set-ups and three starts, and the blink timers (and
// in the fallback the time of day) set with them. What the pin interrupt
// shares with it is TIM2 and its handle, the two timers and the time of day:
// the clock pulse (line 4) writes all of them (ClockPulse). The host-reset
// reaction on line 6 touches none, so the pulse is the interrupt to raise.
// Let in at once, a pulse inside the LED write goes wrong two ways:
// - its colour is overwritten by the loop's remaining channel set-ups: the
//   LED stays dark for the pulse's on phase;
// - it finds the handle busy (inside the loop's HAL_TIM_PWM_ConfigChannel):
//   its own write fails into the retry ladder, the LED stays as the loop left
//   it, the main loop is held for the ladder's 4.5 s and the board restarts
//   with the LED timer's restart reason (PWMErrHdlCnt counts the refusals).
// With the mask, the pulse waits for the enable and then shows its colour;
// the step's timer stores come before the enable, so its on phase stands.
const char* const kLoopLedWrite = "LedBlinkStep()";
constexpr uint32_t kGreen = 0x00FF00u;

uint32_t FirstStore(const sim::emu::ChipImage& image, const sim::emu::ImageSymbol& fn) {
  for (uint32_t a : Instructions(image, fn)) {
    if (IsStoreImmediate(HalfwordAt(image, a))) return a;
  }
  return 0;
}

// The masked region of the loop's blink step in the built image: its call of
// the disable, the disable's store to ICER, the enable's store to ISER.
struct LedRegion {
  uint32_t call = 0;
  uint32_t icerStore = 0;
  uint32_t iserStore = 0;
};

LedRegion FindLedRegion() {
  LedRegion r;
  sim::emu::ChipImage image;
  if (!LoadBuiltImage(image)) return r;
  const sim::emu::ImageSymbol* disable = image.symbol(kNvicDisable);
  const sim::emu::ImageSymbol* enable = image.symbol(kNvicEnable);
  if (disable == nullptr || enable == nullptr) return r;
  for (const MaskedRegion& m : MaskedRegions(image, kLoopLedWrite)) {
    if (!m.byNvic) continue;
    r.call = m.mask;
    break;
  }
  r.icerStore = FirstStore(image, *disable);
  r.iserStore = FirstStore(image, *enable);
  return r;
}

// The timer handle as the image lays it out (the instance pointer is 4 bytes there).
struct ImageTimHandle {
  uint32_t instance;
  TIM_Base_InitTypeDef init;
  uint8_t state;
};

struct LedSweepResult : SweepResult {
  int overwritten = 0;  // breaches with the pulse's colour lost to the loop's write
  int refused = 0;      // breaches with the pulse's write refused (handle busy)
  int busySteps = 0;    // steps where the loop holds the handle busy
  int busyProbed = 0;
  int busyHeld = 0;                 // of those, probed steps without a refused write
  sim::Eeprom24c02::Image store{};  // the EEPROM at the end (a formatted store)
};

// Raises the clock pulse before each instruction of the loop's masked blink
// step (a dark phase, brought forward by setting RgbTimer to 1: the same
// code 1 ms later instead of 500 ms; the fallback on phase runs the same
// code) and reads the LED 3 ms later: it must
// show the pulse's green. The steps are those of the write as it runs (one
// run traced first), from the first instruction after the ICER store (or,
// with the call removed, after the call's place) to the ISER store. Each
// breach is a power cycle when the pulse's write was refused (the board is
// held in the retry ladder); with `sampleBusy`, the stretches where the loop
// holds the handle busy, where every probe costs that power cycle, are
// probed at their first and last step and every 32nd between.
LedSweepResult SweepLoopLedWrite(const std::string& imagePath, const LedRegion& region, bool sampleBusy,
                                 const sim::Eeprom24c02::Image* store) {
  LedSweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  if (store != nullptr) board.eeprom().setContents(*store);  // no formatting at the first start
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  core.traceRegion(region.call, region.iserStore);
  const auto started = [&] {
    if (!boardtest::WaitUntilStarted(board)) return false;
    board.rtc().injectPulseEdge();  // the first pulse turns the LED green
    return board.runUntil([&] { return board.rgbLed().color() == kGreen; }, 100 * sim::kMilli);
  };
  // The dark phase due now; again every 3 ms in case the tick's own
  // read-modify-write of the timer took the value back.
  const uint32_t rgbTimer = core.globalAddress("TickTimerTable", sizeof(TickTimerTable_t)) +
                            static_cast<uint32_t>(offsetof(TickTimerTable_t, Rgb));
  const auto runWriteUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 10; ++i) {
      const int32_t one = 1;
      core.writeRam(rgbTimer, &one, sizeof one);
      if (board.runUntil(done, 3 * sim::kMilli)) return true;
    }
    return false;
  };
  if (!started()) {
    ADD_FAILURE() << "no start";
    return result;
  }
  // One run step by step: its trace and the handle's state before each step.
  std::vector<uint8_t> handleState;
  std::function<void()> look = [&] {
    handleState.push_back(core.global<ImageTimHandle>("TimHandle").state);
    core.setRegionProbe(handleState.size(), look);
  };
  core.setRegionProbe(0, look);
  const uint32_t runs = core.regionRuns();
  if (!runWriteUntil([&] { return core.regionRuns() > runs; })) {
    ADD_FAILURE() << "the loop's blink step did not run";
    return result;
  }
  core.setRegionProbe(0, nullptr);
  const std::vector<uint32_t> trace = core.regionTrace();
  // Once more without probes: the same steps (a probe neither skips nor repeats one).
  const uint32_t probed = core.regionRuns();
  if (!runWriteUntil([&] { return core.regionRuns() > probed; }) || core.regionTrace() != trace) {
    ADD_FAILURE() << "the blink step ran another way without probes";
    return result;
  }
  size_t first = trace.size();
  for (size_t i = 0; i < trace.size() && first == trace.size(); ++i) {
    if (trace[i] == region.icerStore || trace[i] == region.call + 4) first = trace[i] == region.icerStore ? i + 1 : i;
  }
  if (first == trace.size() || handleState.size() != trace.size()) {
    ADD_FAILURE() << "no masked stretch in the trace of " << trace.size() << " steps";
    return result;
  }
  const auto busy = [&](size_t i) { return i < trace.size() && handleState[i] == HAL_TIM_STATE_BUSY; };
  size_t busyStart = 0;
  std::vector<BreachedStep> hits;
  for (size_t step = first; step < trace.size(); ++step) {
    if (busy(step)) {
      ++result.busySteps;
      if (!busy(step - 1)) busyStart = step;
      if (sampleBusy && busy(step + 1) && step != busyStart && (step - busyStart) % 32 != 0) continue;
      ++result.busyProbed;
    }
    ++result.instructions;
    bool fired = false;
    core.setRegionProbe(step, [&] {
      fired = true;
      board.rtc().injectPulseEdge();
    });
    if (!runWriteUntil([&] { return fired; })) {
      ADD_FAILURE() << "step " << step << " (0x" << std::hex << trace[step] << ") not reached";
      break;
    }
    ++result.fired;
    board.runFor(3 * sim::kMilli);  // the LED's measure: a full PWM period after the last write
    const uint32_t color = board.rgbLed().color();
    const uint16_t refusals = core.global<uint16_t>("PWMErrHdlCnt");
    if (busy(step) && refusals == 0u) ++result.busyHeld;
    if (color == kGreen && refusals == 0u) continue;
    hits.push_back({step, trace[step],
                    refusals != 0u ? "the pulse's write refused into the retry ladder (PWMErrHdlCnt)"
                                   : "the pulse's green overwritten by the loop's dark (the LED dark)"});
    if (refusals == 0u) {
      ++result.overwritten;
      continue;
    }
    ++result.refused;
    board.powerCycle();  // out of the retry ladder
    if (!started()) {
      ADD_FAILURE() << "no start after step " << step;
      break;
    }
  }
  DescribeStretches(hits, core.image(), result.breaches);
  result.store = board.eeprom().contents();
  return result;
}

// Sweeps with the I2C slave interrupt: the host's transfer is held at the
// interrupt controller (I2C1 off) at a point of its own, and a probe before
// each instruction of a masked region lets it in. `transfer(board, hold,
// done)` starts the host's transfer, calls `hold` where the interrupt is to be
// held (and sets up there what makes the main loop run the region) and sets
// *done at its end; `check(board, n)` then says what broke (empty: nothing),
// n counting the instructions swept. Where the main loop does not run an
// instruction (a branch skips it), the interrupt is let in after `wait`.
using HostTransfer = std::function<void(sim::Board&, const std::function<void()>&, bool*)>;
using HostCheck = std::function<std::string(sim::Board&, int)>;

SweepResult SweepHeldI2c(const std::string& imagePath, const std::vector<uint32_t>& instructions, sim::Nanos wait,
                         const HostTransfer& transfer, const HostCheck& check) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  if (instructions.empty()) {
    ADD_FAILURE() << "no region to sweep in " << imagePath;
    return result;
  }
  if (!boardtest::WaitUntilHostBusFree(board)) {
    ADD_FAILURE() << "no start";
    return result;
  }
  for (uint32_t a : instructions) {
    ++result.instructions;
    bool fired = false;
    core.setProbe(a, 1, [&] {
      fired = true;
      board.chip().busWrite(kNvicIser, kI2c1Line);
    });
    bool done = false;
    transfer(
        board, [&] { board.chip().busWrite(kNvicIcer, kI2c1Line); }, &done);
    if (!board.runUntil([&] { return done && fired; }, wait)) {
      board.chip().busWrite(kNvicIser, kI2c1Line);  // an instruction the main loop did not run
    }
    if (!board.runUntil([&] { return done; }, 100 * sim::kMilli)) {
      ADD_FAILURE() << "the host's transfer before 0x" << std::hex << a << " did not end";
      break;
    }
    board.runFor(sim::kMilli);  // the interrupt's byte taken
    core.setProbe(0, 0, nullptr);
    result.fired += fired;
    const std::string broken = check(board, result.instructions);
    if (!broken.empty()) {
      char text[128];
      std::snprintf(text, sizeof text, "before 0x%08X: %s", a, broken.c_str());
      result.breaches.push_back(text);
    }
  }
  return result;
}

std::vector<uint32_t> FunctionInstructions(const std::string& imagePath, const char* function) {
  sim::emu::ChipImage image;
  std::string error;
  if (!image.load(imagePath, &error) || image.symbol(function) == nullptr) return {};
  return Instructions(image, *image.symbol(function));
}

// The host's read of `count` bytes on I2C1 after its START and address byte,
// byte by byte (the last not acknowledged), then its STOP and *done.
struct HostRead {
  std::vector<uint8_t> bytes;
  std::function<void(uint8_t)> next;
  void start(sim::I2c& i2c, size_t count, bool* done) {
    bytes.clear();
    next = [this, &i2c, count, done](uint8_t byte) {
      bytes.push_back(byte);
      if (bytes.size() < count) {
        i2c.externalRead(bytes.size() + 1 < count, next);
      } else {
        i2c.externalStop();
        *done = true;
      }
    };
    i2c.externalRead(count > 1, next);
  }
};

// A software timer of the emulated firmware set to 1: it runs out at the next tick.
void ExpireTimer(sim::Board& board, size_t timerOffset) {
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  const int32_t one = 1;
  core.writeRam(core.globalAddress("TickTimerTable", sizeof(TickTimerTable_t)) + static_cast<uint32_t>(timerOffset),
                &one, sizeof one);
}

// The I2C slave interrupt against the main loop's withdrawal of a value whose
// life has run out: a test of its timer, then the timer stopped and the value
// cleared, while the interrupt may take a fresh value from the host and arm
// the timer again. The host's transfer that gives the fresh value is held
// while the old value's life ends (its timer set to 1), and let in before
// each instruction of the withdrawal; afterwards the fresh value must stand.
// The write-unlock key (ClearSecureKeyForTimeOut: the key and the unlock
// cleared): the host reads a fresh key at 144, its read held after the
// offset, then answers the key and writes the kernel time-out (protected);
// read back, the register must hold the new value. Without the mask, a key
// issued between the test and the clearing is withdrawn with the old one.
const char* const kClearKey = "ClearSecureKeyForTimeOut()";

SweepResult SweepKeyWithdrawal(const std::string& imagePath) {
  auto key = std::make_shared<HostRead>();
  const auto transfer = [key](sim::Board& board, const std::function<void()>& hold, bool* done) {
    sim::I2c& i2c = board.chip().i2c1();
    HostRead* r = key.get();
    i2c.externalStart(kHostSlaveAddress, [&board, &i2c, hold, r, done](bool) {
      i2c.externalWrite(RegSecureKey, [&board, &i2c, hold, r, done](bool) {
        hold();
        ExpireTimer(board, offsetof(TickTimerTable_t, I2CSecureKey));
        i2c.externalStart(kHostSlaveAddress | 1u, [&i2c, r, done](bool) { r->start(i2c, 4, done); });
      });
    });
  };
  const auto check = [key](sim::Board& board, int n) -> std::string {
    sim::HostWindowClient w(board.host());
    const uint8_t timeOut = static_cast<uint8_t>(0x40 + (n & 0x3F));  // another value each time
    const bool answered = w.answerKey(sim::BigEndian32(key->bytes)).ok();
    const bool written = w.write(RegKernelTimeOut, {timeOut}).ok();
    const sim::HostProcessor::Result back = w.read(RegKernelTimeOut, 1);
    board.runFor(50 * sim::kMilli);  // the new time-out stored (two EEPROM writes)
    if (!answered || !written || !back.ok() || back.data.size() != 1) return "the host's transfers failed";
    return back.data[0] == timeOut ? "" : "the fresh key withdrawn, the kernel time-out write refused";
  };
  return SweepHeldI2c(imagePath, FunctionInstructions(imagePath, kClearKey), 10 * sim::kMilli, transfer, check);
}

// The announced reboot reason (ClearPlanedRebootReason: the reason at 132
// cleared): the host writes a new reason, its byte held at the interrupt
// controller after the offset; read back, 132 must hold it. Without the mask,
// a reason taken between the test and the clearing is cleared with the old
// one: the host's announcement is lost.
const char* const kClearReason = "ClearPlanedRebootReason()";

SweepResult SweepReasonWithdrawal(const std::string& imagePath) {
  auto reason = std::make_shared<uint8_t>(0);
  const auto transfer = [reason](sim::Board& board, const std::function<void()>& hold, bool* done) {
    sim::I2c& i2c = board.chip().i2c1();
    *reason = static_cast<uint8_t>(*reason == 0x21u ? 0x22u : 0x21u);  // another reason each time
    const uint8_t r = *reason;
    i2c.externalStart(kHostSlaveAddress, [&board, &i2c, hold, done, r](bool) {
      i2c.externalWrite(RegPlanedRebootReason, [&board, &i2c, hold, done, r](bool) {
        hold();
        ExpireTimer(board, offsetof(TickTimerTable_t, I2CPlanedRebootReason));
        i2c.externalWrite(r, [&i2c, done](bool) {
          i2c.externalStop();
          *done = true;
        });
      });
    });
  };
  const auto check = [reason](sim::Board& board, int) -> std::string {
    const sim::HostProcessor::Result back = sim::HostWindowClient(board.host()).read(RegPlanedRebootReason, 1);
    if (!back.ok() || back.data.size() != 1) return "the host's read failed (" + std::to_string(back.status) + ")";
    return back.data[0] == *reason ? "" : "the host's announced reason cleared";
  };
  return SweepHeldI2c(imagePath, FunctionInstructions(imagePath, kClearReason), 10 * sim::kMilli, transfer, check);
}

// The I2C slave interrupt against the main loop's switching off of the host's
// watchdog (in HandleTrigger: the mode set off, then the countdown stopped,
// masked together), which the interrupt publishes together at 251 for the
// host. The host reads the watchdog state at 251; its read is held at the
// interrupt controller from the offset on, and once it is wholly pending the
// switch-off command is left in the emulated RAM as the host's unlocked write
// to 177 leaves it (the register and its request bit), so that the main
// loop's next pass takes it; the read is let in before each instruction of
// the masked stores. Read by the host, the state must be whole: not "off"
// with the countdown still running. Before each read the watchdog is set
// running (mode armed, 100 s left) in the emulated RAM.
const char* const kHandleTrigger = "HandleTrigger()";

// The masked region of HandleTrigger whose code loads the watchdog mode's
// address; no instructions when there is none.
MaskedRegion WatchdogOffRegion(const std::string& imagePath) {
  sim::emu::ChipImage image;
  std::string error;
  if (!image.load(imagePath, &error)) return MaskedRegion{};
  const sim::emu::ImageSymbol* mode = image.symbol("MainWatchDogActive");
  if (mode == nullptr) return MaskedRegion{};
  for (const MaskedRegion& r : MaskedRegions(image, kHandleTrigger)) {
    for (uint32_t a : r.instructions) {
      const uint16_t hw = HalfwordAt(image, a);
      if (IsLoadLiteral(hw) && LiteralLoaded(image, a, hw) == mode->address) return r;
    }
  }
  return MaskedRegion{};
}

SweepResult SweepWatchdogOff(const std::string& imagePath, const std::vector<uint32_t>& region) {
  auto state = std::make_shared<HostRead>();
  const auto transfer = [state](sim::Board& board, const std::function<void()>& hold, bool* done) {
    sim::emu::EmulatedCore& core = *board.emulatedCore();
    const uint8_t armed = kWatchdogArmed;
    const int32_t left = 100000;
    core.writeRam(core.globalAddress("MainWatchDogActive", 1), &armed, 1);
    core.writeRam(core.globalAddress("TickTimerTable", sizeof(TickTimerTable_t)) +
                      static_cast<uint32_t>(offsetof(TickTimerTable_t, MainWatchDogKernel)),
                  &left, sizeof left);
    sim::I2c& i2c = board.chip().i2c1();
    HostRead* r = state.get();
    i2c.externalStart(kHostSlaveAddress, [&board, &i2c, hold, r, done](bool) {
      i2c.externalWrite(RegWatchdogState, [&board, &i2c, hold, r, done](bool) {
        hold();
        i2c.externalStart(kHostSlaveAddress | 1u, [&board, &i2c, r, done](bool) {
          // The read is wholly pending now; the command as the host's unlocked
          // write to 177 leaves it, for the main loop's next pass.
          sim::emu::EmulatedCore& c = *board.emulatedCore();
          const uint8_t off = kWatchdogControlOff;
          c.writeRam(c.globalAddress("I2C_Slave_EEPromData", sizeof(WindowBytes)) +
                         static_cast<uint32_t>(offsetof(WindowBytes, data)) + RegWatchdogControl,
                     &off, 1);
          const uint8_t raised = static_cast<uint8_t>(c.global<uint8_t>("EETriggerData") | TrigWatchdogControl);
          c.writeRam(c.globalAddress("EETriggerData", 1), &raised, 1);
          r->start(i2c, 5, done);
        });
      });
    });
  };
  const auto check = [state](sim::Board&, int) -> std::string {
    if (state->bytes.size() != 5) return "the host's read failed";
    const uint32_t countdown = sim::BigEndian32(state->bytes, 1);
    if (state->bytes[0] == kWatchdogOff && countdown != 0xFFFFFFFFu) {
      char text[96];
      std::snprintf(text, sizeof text, "the host reads the watchdog off with its countdown at %u ms", countdown);
      return text;
    }
    return "";
  };
  // The main loop first waits up to 25 ms for the host's transfer to end.
  return SweepHeldI2c(imagePath, region, 40 * sim::kMilli, transfer, check);
}

// ---- the host-reset reaction against the main loop's taking of a line
//
// The main loop copies the oldest complete line out of the serial ring with
// interrupts masked. The receive interrupt never writes a complete slot, but
// the host-reset reaction (pin interrupt, line 6) re-initialises the port and
// empties the ring (ClearSerialBuffer). Let in during the copy, it leaves the
// main loop with the head of the line and the zeros of the emptied slot
// after it: "SetFanSpeed 200" runs as "SetFanSpeed 2" (NoAck) or
// "SetFanSpeed 20" (Ack, the fan at 20). With the mask, the line is either
// taken whole before the reaction (Ack, the fan at 200 over the reaction's
// full speed) or emptied with the ring (no answer, the fan at full speed).
const char* const kTakeLine = "TakeSerialLine(SerialLine*)";

// TakeSerialLine's masked region: its straight instructions from the CPSID to
// the test that finds a line waiting (swept by address), then the copy from
// the instruction after that test to the MSR (swept by the trace of a run).
struct TakeLineRegion {
  std::vector<uint32_t> test;
  uint32_t copyFrom = 0;
  uint32_t msr = 0;
};

TakeLineRegion FindTakeLineRegion() {
  TakeLineRegion r;
  sim::emu::ChipImage image;
  if (!LoadBuiltImage(image)) return r;
  const std::vector<MaskedRegion> regions = MaskedRegions(image, kTakeLine);
  if (regions.empty() || regions.front().unmask == 0u) return r;
  const std::vector<uint32_t>& code = regions.front().instructions;
  const uint32_t msr = regions.front().unmask;
  // The last conditional branch to the MSR before the copy's call: nothing waits.
  size_t test = code.size();
  for (size_t i = 0; i < code.size(); ++i) {
    const uint16_t hw = HalfwordAt(image, code[i]);
    if (IsBl(hw, HalfwordAt(image, code[i] + 2))) break;
    if (IsConditionalBranch(hw) && ConditionalBranchTarget(code[i], hw) == msr) test = i;
  }
  if (test + 1 >= code.size()) return r;
  r.test.assign(code.begin(), code.begin() + static_cast<long>(test) + 1);
  r.copyFrom = code[test + 1];
  r.msr = msr;
  return r;
}

SweepResult SweepTakeLine(const std::string& imagePath, const TakeLineRegion& region) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  core.traceRegion(region.copyFrom, region.msr);
  board.hostReset().setBootDelay(5 * sim::kMilli);  // a quick reaction
  if (!serialtest::WaitForBanner(board)) {
    ADD_FAILURE() << "no banner";
    return result;
  }
  constexpr uint8_t kDuty = 200;
  const std::string kCommand = "SetFanSpeed " + std::to_string(kDuty);
  // The line typed and complete in the ring, not yet taken.
  const auto typed = [&] {
    board.terminal().clearReceived();
    board.terminal().typeLine(kCommand);
    return board.runUntil([&] { return core.global<SerialHostTypeDef>("SerialHost").UsedBuffer != 0u; },
                          20 * sim::kMilli);
  };
  // One line taken without a probe: the copy's trace.
  if (!typed() || !board.runUntil([&] { return board.terminal().receivedText() == "Ack\n"; }, 50 * sim::kMilli)) {
    ADD_FAILURE() << "no answer to the fan command";
    return result;
  }
  const std::vector<uint32_t> trace = core.regionTrace();
  const size_t steps = region.test.size() + trace.size();
  std::vector<BreachedStep> hits;
  // The copy's loop past the line's end moves the zeros the emptied slot
  // holds as well: of those rounds, one in eight is swept.
  std::map<uint32_t, size_t> rounds;
  for (size_t step = 0; step < steps; ++step) {
    const uint32_t a = step < region.test.size() ? region.test[step] : trace[step - region.test.size()];
    const size_t round = rounds[a]++;
    if (round > kCommand.size() + 1 && round % 8 != 0) continue;
    ++result.instructions;
    if (!board.runUntil([&] { return board.hostReset().running(); }, 200 * sim::kMilli) || !typed()) {
      ADD_FAILURE() << "the line before 0x" << std::hex << a << " not received";
      break;
    }
    bool fired = false;
    const auto reset = [&] {
      fired = true;
      board.hostReset().resetSelf();  // PC6 falls: line 6 pending
    };
    if (step < region.test.size()) {
      core.setProbe(a, 1, reset);
    } else {
      core.setRegionProbe(step - region.test.size(), reset);
    }
    // The reaction (the host's boot delay), then the command's answer.
    board.runUntil([&] { return fired && board.hostReset().running(); }, 100 * sim::kMilli);
    board.runFor(5 * sim::kMilli);
    core.setProbe(0, 0, nullptr);
    core.setRegionProbe(0, nullptr);
    result.fired += fired;
    const std::string answer = board.terminal().receivedText();
    const unsigned duty = board.fanController().duty();
    if ((answer == "Ack\n" && duty == kDuty) || (answer.empty() && duty == 0xFFu)) continue;
    char text[96];
    std::snprintf(text, sizeof text, "the answer \"%s\", the fan's duty %u",
                  answer.substr(0, answer.find('\n')).c_str(), duty);
    hits.push_back({step, a, text});
  }
  DescribeStretches(hits, core.image(), result.breaches);
  return result;
}

// ---- the tick against the reboot bookkeeping
//
// Every host reboot publishes the uptime in minutes at 133 and starts it
// again: SystemUpTimer and the seconds within the minute (MinuteTick) zeroed,
// masked together with the colours and the report timers. The tick counts
// both by read-modify-write: at a minute's end it adds the minute and zeroes
// the seconds. Let in between the two zeroing stores, it adds the old
// minute to the new uptime, which the next reboot then publishes. The host
// resets itself (the reaction runs SaveState_and_Reboot); as its masked
// region starts, the minute is made to end with the next tick (MinuteTick 59,
// the millisecond count 999), and before each of its instructions the tick is
// raised (ICSR PENDSTSET). The host resets itself again 100 ms later: 133 must read 0.
const char* const kSaveState = "SaveState_and_Reboot()";
constexpr uint32_t kScbIcsr = 0xE000ED04u, kIcsrPendStSet = 1u << 26;

SweepResult SweepRebootUptime(const std::string& imagePath) {
  SweepResult result;
  const std::vector<MaskedRegion> regions = BuiltRegions(kSaveState);
  const std::vector<uint32_t> region = regions.empty() ? std::vector<uint32_t>{} : regions.front().instructions;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  board.hostReset().setBootDelay(5 * sim::kMilli);  // a quick reaction
  if (region.empty() || !boardtest::WaitUntilHostBusFree(board)) {
    ADD_FAILURE() << "no masked region in " << kSaveState << ", or no start";
    return result;
  }
  const uint32_t minuteTick = core.globalAddress("MinuteTick", 1);
  const uint32_t secTick = core.globalAddress("TickTimerTable", sizeof(TickTimerTable_t)) +
                           static_cast<uint32_t>(offsetof(TickTimerTable_t, SecTick));
  const auto hostReboot = [&] {
    board.runFor(10 * sim::kMilli);  // a main-loop pass since the last reaction
    return board.hostReset().resetSelf() &&
           board.runUntil([&] { return board.hostReset().running(); }, 100 * sim::kMilli);
  };
  if (!hostReboot()) {
    ADD_FAILURE() << "no reaction to the host's reset";
    return result;
  }
  for (uint32_t a : region) {
    ++result.instructions;
    const uint8_t upTime = 7;
    core.writeRam(core.globalAddress("SystemUpTimer", 1), &upTime, 1);
    bool fired = false;
    const auto tick = [&] {
      fired = true;
      board.chip().busWrite(kScbIcsr, kIcsrPendStSet);
    };
    // At the region's start, the last millisecond of a minute; the tick at `a`.
    core.setProbe(region.front(), 1, [&] {
      const uint8_t lastSecond = 59;
      const uint16_t lastMilli = 999;
      core.writeRam(minuteTick, &lastSecond, 1);
      core.writeRam(secTick, &lastMilli, sizeof lastMilli);
      if (a == region.front()) {
        tick();
      } else {
        core.setProbe(a, 1, tick);
      }
    });
    const bool first = hostReboot();
    core.setProbe(0, 0, nullptr);
    result.fired += fired;
    board.runFor(90 * sim::kMilli);
    const bool again = hostReboot();
    const sim::HostProcessor::Result after = sim::HostWindowClient(board.host()).read(RegUptimeBeforeReboot, 1);
    if (!first || !again || !after.ok() || after.data.size() != 1) {
      ADD_FAILURE() << "the host's reboots or its read before 0x" << std::hex << a << " failed";
      break;
    }
    if (after.data[0] == 0u) continue;
    char text[128];
    std::snprintf(text, sizeof text, "before 0x%08X: the host reads %u min before its reboot, 100 ms after the last", a,
                  after.data[0]);
    result.breaches.push_back(text);
  }
  return result;
}

// ---- the receive interrupt against the port's re-initialisation
//
// InitUsart1 masks two regions: the port's settings with its reception
// switched off, and the ring emptied with reception armed again. What the
// receive interrupt shares with them is the handle's error code and the
// ring; but the first region's only read-modify-writes are of CR1 and CR3,
// which the interrupt never writes (it stores its error code, which the
// region then clears, before the port is re-armed), and the second runs with
// the receive interrupt off until its last stores arm it. Without either
// mask the interrupt can break nothing: the sweep shows it on the image
// with both CPSIDs made NOPs. The host's service command 0x80 at 192
// (unlocked) re-initialises the port from the main loop; before each step of
// a region's run a line feed arrives (an empty line, completed in the
// receive interrupt wherever reception is armed). Afterwards the lines
// waiting must match the slots marked complete, and the port must answer.
const char* const kInitUsart = "InitUsart1(unsigned long)";

// The regions' traces as the built image runs them (no interrupt inside);
// with `sweep`, the receive interrupt before each step of them on `imagePath`.
SweepResult SweepSerialReInit(const std::string& imagePath, std::vector<std::vector<uint32_t>>* traces, bool sweep) {
  SweepResult result;
  const std::vector<MaskedRegion> regions = BuiltRegions(kInitUsart);
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  if (regions.size() != 2u || !serialtest::WaitForBanner(board) || !boardtest::WaitUntilHostBusFree(board)) {
    ADD_FAILURE() << "no two masked regions in " << kInitUsart << ", or no start";
    return result;
  }
  const sim::SerialWaveform lineFeed = sim::EncodeSerial('\n', board.terminal().format());
  const auto reInit = [&] {
    sim::HostWindowClient w(board.host());
    uint32_t key = 0;
    return w.readKey(&key) && w.answerKey(key).ok() && w.write(RegServiceCommand, {kServiceSerialReInit}).ok();
  };
  for (size_t r = 0; r < regions.size(); ++r) {
    core.traceRegion(regions[r].mask, regions[r].unmask);
    if (!sweep) {
      const uint32_t runs = core.regionRuns();
      if (!reInit() || !board.runUntil([&] { return core.regionRuns() > runs; }, 50 * sim::kMilli)) {
        ADD_FAILURE() << "the port's re-initialisation did not run";
        return result;
      }
      traces->push_back(core.regionTrace());
      continue;
    }
    const std::vector<uint32_t>& trace = traces->at(r);
    // The ring's clearing loops (1500 bytes): their first two rounds and one in 256.
    std::map<uint32_t, size_t> rounds;
    for (size_t step = 0; step < trace.size(); ++step) {
      const size_t round = rounds[trace[step]]++;
      if (round > 1 && round % 256 != 0) continue;
      ++result.instructions;
      bool fired = false;
      core.setRegionProbe(step, [&] {
        fired = true;
        board.chip().usart1().receive(lineFeed);
      });
      if (!reInit()) {
        ADD_FAILURE() << "the host's service command before step " << step << " failed";
        return result;
      }
      // A run can be an instruction shorter than the one traced (where the
      // core stopped at a block's start for an event): its last step is then
      // not reached.
      board.runUntil([&] { return fired; }, 20 * sim::kMilli);
      core.setRegionProbe(0, nullptr);
      result.fired += fired;
      board.runFor(2 * sim::kMilli);
      const auto ring = core.global<SerialHostTypeDef>("SerialHost");
      int complete = 0;
      for (int i = 0; i < kSerialSlots; ++i) complete += ring.Complete[i] != 0u;
      board.terminal().clearReceived();
      board.terminal().typeLine("GetSwVer");
      const bool answered =
          board.runUntil([&] { return board.terminal().receivedText().find("SwVer ") == 0; }, 50 * sim::kMilli);
      if (complete == ring.UsedBuffer && answered) continue;
      char text[160];
      std::snprintf(text, sizeof text, "step %zu, before 0x%08X (in %s): %d lines complete, UsedBuffer %u, %s", step,
                    trace[step], core.image().functionAt(trace[step]).c_str(), complete, ring.UsedBuffer,
                    answered ? "answered" : "no answer");
      result.breaches.push_back(text);
    }
  }
  return result;
}

// ---- the I2C slave interrupt against the window's re-initialisation
//
// I2C_Slave_Init begins every start and every re-initialisation locked: the
// unlock, the key, the key's timer and the announced reason's timer cleared,
// masked together. The I2C slave interrupt sets the unlock when the host's
// answer (its last byte, at 151) matches the key while the key is alive;
// taken between the unlock's clearing and the key's, the answer would leave
// the window unlocked with the key's timer stopped, an unlock that never
// ends. But I2C_EE_Data_Init, called just before, resets the transfer's
// offset and state and clears the window: a transfer under way across it
// lands its next bytes at offset 0 (read only), and the answer's first bytes
// are wiped. A fresh transfer needs its address, its offset and a data byte
// (or a repeated START and address, for the key at 144) after that reset,
// some 17 bit times (170 us at the host's 100 kHz), against a few tens of
// microseconds from the reset to the region's end. The sweep: the host's
// service command 0x81 (unlocked) re-initialises the board from the main loop
// (InitAll); as InitAll begins, the host answers its key once more, the
// answer's last byte held at the interrupt controller (I2C1 off) and let in
// before each instruction of I2C_Slave_Init up to the region's end. After the
// re-initialisation the host's write of the kernel time-out (protected) must
// be refused. With the region's CPSID made a NOP it is refused at every step;
// with I2C_EE_Data_Init's call removed as well, the answer taken inside the
// region unlocks the window for good.
const char* const kSlaveInit = "I2C_Slave_Init(I2C_HandleTypeDef*, I2C_TypeDef*)";
const char* const kInitAll = "InitAll()";
const char* const kWindowReset = "I2C_EE_Data_Init(I2C_HandleTypeDef*)";

// I2C_Slave_Init's instructions from its entry to the region's MSR PRIMASK.
std::vector<uint32_t> SlaveInitToRegionEnd() {
  const std::vector<MaskedRegion> regions = BuiltRegions(kSlaveInit);
  std::vector<uint32_t> code = FunctionInstructions(boardtest::BuiltChipImage(), kSlaveInit);
  if (regions.size() != 1u) return {};
  std::vector<uint32_t> out;
  for (uint32_t a : code) {
    out.push_back(a);
    if (a == regions[0].unmask) return out;
  }
  return {};
}

// InitAll's call of I2C_EE_Data_Init in the built image (0 when there is none).
uint32_t WindowResetCall() {
  sim::emu::ChipImage image;
  if (!LoadBuiltImage(image)) return 0;
  const sim::emu::ImageSymbol* fn = image.symbol(kInitAll);
  if (fn == nullptr) return 0;
  const sim::emu::ImageSymbol* reset = image.symbol(kWindowReset);
  uint32_t call = 0;
  ForEachInstruction(image, *fn, [&](uint32_t a, uint16_t hw1, uint16_t hw2) {
    if (call == 0u && Calls(reset, a, hw1, hw2)) call = a;
  });
  return call;
}

// The time from the window's reset (I2C_EE_Data_Init's entry) to the end of
// I2C_Slave_Init's region (the instruction after its MSR) in one
// re-initialisation of the built image, from the core's cycles at HCLK, and
// the host's bit time; 0 when it did not run.
std::pair<sim::Nanos, sim::Nanos> ResetToRegionEnd(uint32_t regionEnd) {
  boardtest::CheckedBoard board(sim::BoardOptions{boardtest::BuiltChipImage()});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  const sim::emu::ImageSymbol* reset = SweptFunction(core, kWindowReset);
  if (reset == nullptr || !boardtest::WaitUntilHostBusFree(board)) return {0, 0};
  uint64_t from = 0, to = 0;
  core.setProbe(reset->address, 1, [&] {
    from = core.cyclesExecuted();
    core.setProbe(regionEnd, 1, [&] { to = core.cyclesExecuted(); });
  });
  sim::HostWindowClient w(board.host());
  uint32_t key = 0;
  if (!w.readKey(&key) || !w.answerKey(key).ok() || !w.write(RegServiceCommand, {kServiceReInit}).ok() ||
      !board.runUntil([&] { return to != 0; }, 50 * sim::kMilli)) {
    return {0, 0};
  }
  core.setProbe(0, 0, nullptr);
  const uint32_t hclk = board.chip().hclkHz();
  return {static_cast<sim::Nanos>((to - from) * sim::kSecond / hclk), sim::kSecond / board.host().clockHz()};
}

SweepResult SweepReInitUnlock(const std::string& imagePath, const std::vector<uint32_t>& instructions) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  const sim::emu::ImageSymbol* initAll = SweptFunction(core, kInitAll);
  if (initAll == nullptr || instructions.empty() || !boardtest::WaitUntilHostBusFree(board)) {
    ADD_FAILURE() << "no region in " << kSlaveInit << ", no " << kInitAll << ", or no start";
    return result;
  }
  // An image without InitAll's window reset has no handle for the interrupt
  // either: set as the reset sets it at start-up (the image's window: the
  // offset, 256 bytes, the state, then the handle at 260).
  const uint32_t handle = core.globalAddress("I2C_Slave_EEPromData", 264) + 260u;
  uint32_t set = 0;
  if (core.readRam(handle, &set, sizeof set) && set == 0u) {
    set = core.globalAddress("hi2c_Bus_D", 4);
    core.writeRam(handle, &set, sizeof set);
  }
  sim::I2c& i2c = board.chip().i2c1();
  for (uint32_t a : instructions) {
    ++result.instructions;
    sim::HostWindowClient w(board.host());
    uint32_t key = 0;
    if (!w.readKey(&key) || !w.answerKey(key).ok()) {
      ADD_FAILURE() << "window not unlocked before 0x" << std::hex << a;
      break;
    }
    bool fired = false, held = false, heldAtFire = false;
    const auto letIn = [&] {
      fired = true;
      heldAtFire = held;
      board.chip().busWrite(kNvicIser, kI2c1Line);
    };
    // As the re-initialisation begins: the answer again, its last byte held.
    core.setProbe(initAll->address, 1, [&, key] {
      core.setProbe(a, 1, letIn);
      i2c.externalStart(kHostSlaveAddress, [&, key](bool) {
        i2c.externalWrite(RegSecureKeyAnswer, [&, key](bool) {
          i2c.externalWrite(static_cast<uint8_t>(key >> 24), [&, key](bool) {
            i2c.externalWrite(static_cast<uint8_t>(key >> 16), [&, key](bool) {
              i2c.externalWrite(static_cast<uint8_t>(key >> 8), [&, key](bool) {
                if (!fired) {  // else the main loop was there first: nothing held
                  board.chip().busWrite(kNvicIcer, kI2c1Line);
                  held = true;
                }
                i2c.externalWrite(static_cast<uint8_t>(key), [&](bool) { i2c.externalStop(); });
              });
            });
          });
        });
      });
    });
    if (!w.write(RegServiceCommand, {kServiceReInit}).ok() ||
        !board.runUntil([&] { return fired && !i2c.externalBusy(); }, 50 * sim::kMilli)) {
      ADD_FAILURE() << "the re-initialisation, or the held answer, before 0x" << std::hex << a << " did not run";
      break;
    }
    core.setProbe(0, 0, nullptr);
    result.fired += heldAtFire;      // let in with the answer's last byte held
    board.runFor(60 * sim::kMilli);  // the re-initialisation's end
    const int32_t keyTimer = core.global<TickTimerTable_t>("TickTimerTable").I2CSecureKey;
    const uint8_t timeOut = static_cast<uint8_t>(0x40 + (result.instructions & 0x3F));  // another value each time
    const bool written = w.write(RegKernelTimeOut, {timeOut}).ok();
    const sim::HostProcessor::Result back = w.read(RegKernelTimeOut, 1);
    board.runFor(50 * sim::kMilli);  // a time-out taken is stored (two EEPROM writes)
    if (!written || !back.ok() || back.data.size() != 1) {
      ADD_FAILURE() << "the host's transfers after 0x" << std::hex << a << " failed";
      break;
    }
    if (back.data[0] != timeOut) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "before 0x%08X: the window unlocked after the re-initialisation (the kernel time-out written), "
                  "the key's timer at %d",
                  a, static_cast<int>(keyTimer));
    result.breaches.push_back(text);
  }
  return result;
}

// The built image holds at every instruction; the image with the function's
// mask removed (its CPSID made a NOP) is caught.
void ExpectHeldAndCaught(SweepResult (*sweep)(const std::string&), const char* function, int instructions) {
  const SweepResult built = sweep(boardtest::BuiltChipImage());
  EXPECT_GT(built.instructions, instructions);
  EXPECT_GE(built.fired, built.instructions - 2);  // all but the branches this path skips
  EXPECT_TRUE(built.breaches.empty()) << built.breaches.front();

  const boardtest::ScratchDir scratch("interrupt-sweep-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& name = scratch.path();
  const std::string unmasked = UnmaskedImage(name, function);
  ASSERT_FALSE(unmasked.empty()) << "no cpsid in " << function;
  const SweepResult caught = sweep(unmasked);
  EXPECT_FALSE(caught.breaches.empty()) << function << " without its mask passed the sweep";
  for (const std::string& b : caught.breaches) std::printf("unmasked image: %s\n", b.c_str());
}

}  // namespace

TEST(InterruptSweep, TheSerialRingReleaseHoldsAgainstAReceiveInterruptAtAnyInstruction) {
  ExpectHeldAndCaught(SweepRelease, kRelease, 20);
}

// Taking a request bit, and reading and clearing its command register: both
// read-modify-writes of what the I2C slave interrupt writes.
struct TakeCase {
  const char* name;
  SweepResult (*sweep)(const std::string&);
  const char* function;
  int instructions;
};

class InterruptSweepTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(InterruptSweepTake, HoldsAgainstTheI2cSlaveInterruptAtAnyInstruction) {
  const TakeCase c = GetParam();
  ExpectHeldAndCaught(c.sweep, c.function, c.instructions);
}

INSTANTIATE_TEST_SUITE_P(Takes, InterruptSweepTake,
                         ::testing::Values(TakeCase{"RequestBit", SweepTakeTrigger, kTakeTrigger, 10},
                                           TakeCase{"CommandRegister", SweepTakeRegister, kTakeRegister, 8}),
                         [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

TEST(InterruptSweep, TheLoopsLedStepHoldsAgainstTheClockPulseAtAnyInstruction) {
  const LedRegion region = FindLedRegion();
  ASSERT_NE(region.call, 0u) << "no call of the NVIC disable in " << kLoopLedWrite;
  ASSERT_NE(region.icerStore, 0u);
  ASSERT_NE(region.iserStore, 0u);
  const LedSweepResult built = SweepLoopLedWrite(boardtest::BuiltChipImage(), region, false, nullptr);
  EXPECT_GT(built.instructions, 500);  // six timer calls with their ladders
  EXPECT_EQ(built.fired, built.instructions);
  EXPECT_GT(built.busySteps, 100);
  EXPECT_TRUE(built.breaches.empty()) << built.breaches.front();

  const boardtest::ScratchDir scratch("interrupt-sweep-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& name = scratch.path();
  const std::string unmasked = PatchedImage(name, region.call, {kNop, kNop});  // the call -> two NOPs
  ASSERT_FALSE(unmasked.empty());
  const LedSweepResult caught = SweepLoopLedWrite(unmasked, region, true, &built.store);
  EXPECT_EQ(caught.fired, caught.instructions);
  EXPECT_GT(caught.overwritten, 0) << "no pulse's colour lost without the mask";
  EXPECT_GT(caught.refused, 0) << "no pulse's write refused without the mask";
  EXPECT_EQ(caught.busyHeld, 0) << "a pulse found the handle busy and was served";
  std::printf(
      "unmasked image: %d of %d probed steps breached (%d overwritten, %d refused; %d of %d busy steps probed)\n",
      caught.overwritten + caught.refused, caught.instructions, caught.overwritten, caught.refused, caught.busyProbed,
      caught.busySteps);
  for (const std::string& b : caught.breaches) std::printf("unmasked image: %s\n", b.c_str());
}

// A pulse served at the end of the loop's masked blink step keeps its whole
// on phase: the LED shows its green at once and goes dark 500 ms after it
// (the step's own stores of the blink timers, made after the pulse, would
// stop the on phase and leave the LED lit until the time-out, 1.5 s).
TEST(InterruptSweep, APulseHeldOffByTheLoopsLedStepGetsItsWholeOnPhase) {
  const LedRegion region = FindLedRegion();
  ASSERT_NE(region.call, 0u);
  boardtest::CheckedBoard board(sim::BoardOptions{boardtest::BuiltChipImage()});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  core.traceRegion(region.call, region.iserStore);
  ASSERT_TRUE(boardtest::WaitUntilStarted(board));
  board.rtc().injectPulseEdge();
  ASSERT_TRUE(board.runUntil([&] { return board.rgbLed().color() == kGreen; }, 100 * sim::kMilli));
  // The dark phase 500 ms after that pulse: traced once, then again with a
  // pulse before its last step.
  const uint32_t runs = core.regionRuns();
  ASSERT_TRUE(board.runUntil([&] { return core.regionRuns() > runs; }, sim::kSecond));
  const size_t last = core.regionTrace().size() - 1;
  sim::Nanos pulse = 0;
  core.setRegionProbe(last, [&] {
    pulse = board.chip().now();
    board.rtc().injectPulseEdge();
  });
  ASSERT_TRUE(board.runUntil([&] { return pulse != 0; }, 2 * sim::kSecond));
  std::vector<std::pair<sim::Nanos, uint32_t>> changes;
  board.rgbLed().onChange = [&](sim::Nanos when, uint32_t color) { changes.emplace_back(when - pulse, color); };
  board.runFor(900 * sim::kMilli);
  board.rgbLed().onChange = nullptr;
  ASSERT_FALSE(changes.empty()) << "the LED did not change within 900 ms of the pulse";
  EXPECT_EQ(changes.front().second, 0u) << "the LED's first change after the pulse";
  EXPECT_NEAR(static_cast<double>(changes.front().first) / sim::kMilli, 500.0, 8.0)
      << "the pulse's on phase: the LED dark again after (ms)";
}

TEST(InterruptSweep, WithdrawingAnExpiredKeyHoldsAgainstTheI2cSlaveInterruptAtAnyInstruction) {
  ExpectHeldAndCaught(SweepKeyWithdrawal, kClearKey, 8);
}

TEST(InterruptSweep, WithdrawingAnExpiredReasonHoldsAgainstTheI2cSlaveInterruptAtAnyInstruction) {
  ExpectHeldAndCaught(SweepReasonWithdrawal, kClearReason, 8);
}

TEST(InterruptSweep, SwitchingTheWatchdogOffHoldsAgainstTheI2cSlaveInterruptAtAnyInstruction) {
  const MaskedRegion region = WatchdogOffRegion(boardtest::BuiltChipImage());
  ASSERT_FALSE(region.instructions.empty()) << "no masked store of MainWatchDogActive in " << kHandleTrigger;
  const SweepResult built = SweepWatchdogOff(boardtest::BuiltChipImage(), region.instructions);
  EXPECT_GT(built.instructions, 5);
  EXPECT_EQ(built.fired, built.instructions);
  EXPECT_TRUE(built.breaches.empty()) << built.breaches.front();

  const boardtest::ScratchDir scratch("interrupt-sweep-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& name = scratch.path();
  const std::string unmasked = PatchedImage(name, region.mask, region.unmasked());
  ASSERT_FALSE(unmasked.empty());
  const SweepResult caught = SweepWatchdogOff(unmasked, region.instructions);
  EXPECT_FALSE(caught.breaches.empty()) << "the watchdog's switch-off without its mask passed the sweep";
  for (const std::string& b : caught.breaches) std::printf("unmasked image: %s\n", b.c_str());
}

TEST(InterruptSweep, TakingASerialLineHoldsAgainstTheHostResetReactionAtAnyInstruction) {
  const TakeLineRegion region = FindTakeLineRegion();
  ASSERT_FALSE(region.test.empty()) << "no masked test of a waiting line in " << kTakeLine;
  const SweepResult built = SweepTakeLine(boardtest::BuiltChipImage(), region);
  EXPECT_GT(built.instructions, 120);  // the copy of the line's 16 bytes and more
  EXPECT_EQ(built.fired, built.instructions);
  EXPECT_TRUE(built.breaches.empty()) << built.breaches.front();

  const boardtest::ScratchDir scratch("interrupt-sweep-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& name = scratch.path();
  const std::string unmasked = UnmaskedImage(name, kTakeLine);
  ASSERT_FALSE(unmasked.empty());
  const SweepResult caught = SweepTakeLine(unmasked, region);
  EXPECT_EQ(caught.fired, caught.instructions);
  EXPECT_FALSE(caught.breaches.empty()) << "the line's copy without its mask passed the sweep";
  for (const std::string& b : caught.breaches) std::printf("unmasked image: %s\n", b.c_str());
}

TEST(InterruptSweep, TheRebootBookkeepingHoldsAgainstTheTickAtAnyInstruction) {
  ExpectHeldAndCaught(SweepRebootUptime, kSaveState, 15);
}

TEST(InterruptSweep, ThePortsReInitialisationCannotBeBrokenByTheReceiveInterrupt) {
  std::vector<std::vector<uint32_t>> traces;
  (void)SweepSerialReInit(boardtest::BuiltChipImage(), &traces, false);
  ASSERT_EQ(traces.size(), 2u);

  const boardtest::ScratchDir scratch("interrupt-sweep-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& name = scratch.path();
  const std::vector<MaskedRegion> regions = BuiltRegions(kInitUsart);
  ASSERT_EQ(regions.size(), 2u);
  const std::string unmasked =
      PatchedImage(name, {{regions[0].mask, regions[0].unmasked()}, {regions[1].mask, regions[1].unmasked()}});
  ASSERT_FALSE(unmasked.empty());
  const SweepResult swept = SweepSerialReInit(unmasked, &traces, true);
  EXPECT_GT(swept.instructions, 60);
  EXPECT_GE(swept.fired, swept.instructions - 2);
  EXPECT_TRUE(swept.breaches.empty()) << swept.breaches.front();
  std::printf("unmasked image: %d steps of %zu and %zu swept (%d reached), none breached\n", swept.instructions,
              traces[0].size(), traces[1].size(), swept.fired);
}

TEST(InterruptSweep, TheWindowsReInitialisationCannotBeBrokenByTheHostsKeyAnswer) {
  const std::vector<uint32_t> instructions = SlaveInitToRegionEnd();
  ASSERT_GT(instructions.size(), 8u) << "no masked region in " << kSlaveInit;
  const std::vector<MaskedRegion> regions = BuiltRegions(kSlaveInit);
  const uint32_t resetCall = WindowResetCall();
  ASSERT_NE(resetCall, 0u) << "no call of I2C_EE_Data_Init in " << kInitAll;

  // A transfer that reaches the region after the reset needs its address
  // served, its offset and a data byte (or a repeated START and address):
  // 17 bit times at the least.
  const auto gap = ResetToRegionEnd(regions[0].unmask + 4u);
  ASSERT_GT(gap.first, 0) << "the re-initialisation did not run";
  EXPECT_LT(gap.first, 17 * gap.second);
  std::printf("from the window's reset to the region's end: %.1f us; 17 bit times of the host: %.1f us\n",
              static_cast<double>(gap.first) / sim::kMicro, 17.0 * static_cast<double>(gap.second) / sim::kMicro);

  const boardtest::ScratchDir scratch("interrupt-sweep-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& name = scratch.path();
  // Without the window's reset, the mask alone holds.
  const std::vector<uint16_t> noCall{kNop, kNop};
  const std::string noReset = PatchedImage(name, resetCall, noCall);
  ASSERT_FALSE(noReset.empty());
  const SweepResult masked = SweepReInitUnlock(noReset, instructions);
  EXPECT_EQ(masked.fired, masked.instructions);
  EXPECT_TRUE(masked.breaches.empty()) << masked.breaches.front();

  const std::string unmasked = PatchedImage(name, regions[0].mask, regions[0].unmasked());
  ASSERT_FALSE(unmasked.empty());
  const SweepResult swept = SweepReInitUnlock(unmasked, instructions);
  EXPECT_EQ(swept.instructions, static_cast<int>(instructions.size()));
  EXPECT_EQ(swept.fired, swept.instructions);
  EXPECT_TRUE(swept.breaches.empty()) << swept.breaches.front();

  // The same without the window's reset before it: the answer taken inside
  // the region stands.
  const std::string unguarded = PatchedImage(name, {{regions[0].mask, regions[0].unmasked()}, {resetCall, noCall}});
  ASSERT_FALSE(unguarded.empty());
  const SweepResult caught = SweepReInitUnlock(unguarded, instructions);
  EXPECT_EQ(caught.fired, caught.instructions);
  EXPECT_FALSE(caught.breaches.empty()) << "the unguarded image passed the sweep";
  std::printf("unmasked image: %d steps swept, none breached\n", swept.instructions);
  for (const std::string& b : caught.breaches) std::printf("without the window's reset: %s\n", b.c_str());
}
