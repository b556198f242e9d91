// Interrupts at any instruction: on the emulated chip an interrupt can be
// raised before any single instruction of the image, which the host build
// (interrupts only at register accesses) cannot do. Each sweep raises the
// interrupt whose handler shares the data before every instruction of one of
// the main loop's masked read-modify-writes, and checks the data after each:
// - the serial receive interrupt, completing a line, against the release of
//   a served line from the serial ring (waiting lines must match the slots
//   marked complete);
// - the I2C slave interrupt, raising a request bit, against the taking of
//   another request bit (no raised bit may be lost; TakeRegister's
//   read-and-clear has the same shape and is left to this case).
// The built image passes; the same image with the function's interrupt mask
// removed (its CPSID made a NOP) must be caught.
//
// Masked regions that guard a single store need no sweep: one STR/STRH/STRB
// is atomic on the M0 against any interrupt, so the image without the mask
// behaves the same at every instruction. These are the kernel countdown's
// stores (SetKernelTimer, StopKernelCountdown), the zeroing of the over-temperature minutes in the main
// loop's timer pass (OvertempTimer = 0, a 16-bit store after the check, not a
// read-modify-write) and of the normal-temperature minutes in the fan control.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "board_fixture.h"
#include "devices/host_window_client.h"
#include "devices/serial_terminal.h"
#include "emu/chip_image.h"
#include "emu/emulated_core.h"
#include "emu/m0_cycles.h"
#include "hostif/I2C.h"
#include "mcu/chip.h"
#include "mcu/i2c.h"
#include "mcu/serial_line.h"
#include "mcu/usart.h"
#include "serial/Uart.h"
#include "serial_console.h"

namespace {

const char* const kRelease = "_Z17ReleaseSerialLinePK10SerialLine";
const char* const kTakeTrigger = "_ZN12_GLOBAL__N_111TakeTriggerEh";

struct SweepResult {
  int instructions = 0;
  int fired = 0;                      // probes whose instruction ran
  std::vector<std::string> breaches;  // where an interrupt broke the ring
};

uint16_t HalfwordAt(const sim::emu::ChipImage& image, uint32_t address) {
  const uint32_t at = address - sim::emu::ChipImage::kFlashBase;
  return static_cast<uint16_t>(image.flash().at(at) | (image.flash().at(at + 1) << 8));
}

SweepResult SweepRelease(const std::string& imagePath) {
  SweepResult result;
  boardtest::CheckedBoard board(sim::BoardOptions{imagePath});
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  core.enableProbes();
  const sim::emu::ImageSymbol* fn = core.image().symbol(kRelease);
  if (fn == nullptr) {
    ADD_FAILURE() << "no " << kRelease << " in " << imagePath;
    return result;
  }
  const auto started = [&board] { return serialtest::WaitForBanner(board); };
  if (!started()) {
    ADD_FAILURE() << "no banner";
    return result;
  }
  const sim::SerialWaveform lineFeed = sim::EncodeSerial('\n', board.terminal().format());
  for (uint32_t a = fn->address; a < fn->address + fn->size;) {
    const uint16_t hw = HalfwordAt(core.image(), a);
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
    if ((hw & 0xFF00u) == 0xBD00u) break;  // pop {..., pc}: the function's end, its literals follow
    a += sim::emu::isThumb32(hw) ? 4u : 2u;
  }
  return result;
}

// A copy of the built ELF file with the first CPSID of `function` made a NOP.
std::string UnmaskedImage(const std::string& dir, const char* function) {
  const std::string source = boardtest::BuiltChipImage();
  std::ifstream in(source, std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::emu::ChipImage image;
  std::string error;
  if (!image.load(source, &error)) return "";
  const sim::emu::ImageSymbol* fn = image.symbol(function);
  if (fn == nullptr) return "";
  Elf32_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (uint32_t a = fn->address; a < fn->address + fn->size; a += 2) {
    if (HalfwordAt(image, a) != 0xB672u) continue;  // cpsid i
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf32_Phdr ph;
      std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
      if (ph.p_type != PT_LOAD || a < ph.p_paddr || a - ph.p_paddr >= ph.p_filesz) continue;
      const uint16_t nop = 0xBF00u;
      std::memcpy(&elf[ph.p_offset + (a - ph.p_paddr)], &nop, 2);
      const std::string path = dir + "/unmasked.elf";
      std::ofstream(path, std::ios::binary) << elf;
      return path;
    }
  }
  return "";
}

// The window's registers as the image lays them out (the handle pointer
// after them differs in size between the machines and is left out).
struct WindowBytes {
  uint8_t offset;
  uint8_t data[256];
};

constexpr uint32_t kNvicIser = 0xE000E100u, kNvicIcer = 0xE000E180u;
constexpr uint32_t kI2c1Line = 1u << 23;  // I2C1_IRQn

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
  core.enableProbes();
  const sim::emu::ImageSymbol* fn = core.image().symbol(kTakeTrigger);
  if (fn == nullptr) {
    ADD_FAILURE() << "no " << kTakeTrigger << " in " << imagePath;
    return result;
  }
  constexpr uint8_t kReason = 0x5A;
  for (uint32_t a = fn->address; a < fn->address + fn->size;) {
    const uint16_t hw = HalfwordAt(core.image(), a);
    ++result.instructions;
    // Power is cut between the store's transactions: cut in the middle of
    // one, the bus model rightly reports the lines' release at the reset.
    if (!board.runUntil([&] { return !board.eepromPins().inTransaction(); }, 100 * sim::kMilli)) {
      ADD_FAILURE() << "the store's bus stays busy before 0x" << std::hex << a;
      break;
    }
    board.powerCycle();
    if (!boardtest::WaitUntilStarted(board)) {
      ADD_FAILURE() << "no start before 0x" << std::hex << a;
      break;
    }
    sim::HostWindowClient w(board.host());
    uint32_t key = 0;
    if (!w.readKey(&key) || w.answerKey(key).status != 0) {
      ADD_FAILURE() << "window not unlocked";
      break;
    }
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
    if ((hw & 0xFF00u) == 0xBD00u) break;
    a += sim::emu::isThumb32(hw) ? 4u : 2u;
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

  char name[] = "/tmp/interrupt-sweep-test-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string unmasked = UnmaskedImage(name, function);
  ASSERT_FALSE(unmasked.empty()) << "no cpsid in " << function;
  const SweepResult caught = sweep(unmasked);
  EXPECT_FALSE(caught.breaches.empty()) << function << " without its mask passed the sweep";
  for (const std::string& b : caught.breaches) std::printf("unmasked image: %s\n", b.c_str());
  std::system((std::string("rm -rf ") + name).c_str());
}

}  // namespace

TEST(InterruptSweep, TheSerialRingReleaseHoldsAgainstAReceiveInterruptAtAnyInstruction) {
  ExpectHeldAndCaught(SweepRelease, kRelease, 20);
}

TEST(InterruptSweep, TakingARequestBitHoldsAgainstTheI2cSlaveInterruptAtAnyInstruction) {
  ExpectHeldAndCaught(SweepTakeTrigger, kTakeTrigger, 10);
}
