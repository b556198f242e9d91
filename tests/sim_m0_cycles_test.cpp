// The Cortex-M0 cycle table: one row per instruction class, encoded as the
// assembler encodes it (arm-none-eabi-as -mcpu=cortex-m0), with its cycles at
// zero wait states, then the flash wait states on flow changes and flash data.
#include <gtest/gtest.h>

#include "emu/m0_cycles.h"

namespace {

using sim::emu::instructionCycles;
using sim::emu::isThumb32;

struct Row {
  const char* text;
  uint16_t first;
  uint16_t second;
  bool taken;
  unsigned cycles;  // at zero wait states
};

const Row kRows[] = {
    {"movs r0, #1", 0x2001, 0, false, 1},
    {"lsls r1, r2, #3", 0x00D1, 0, false, 1},
    {"adds r0, r1, r2", 0x1888, 0, false, 1},
    {"subs r3, #200", 0x3BC8, 0, false, 1},
    {"ands r0, r1", 0x4008, 0, false, 1},
    {"muls r0, r1", 0x4348, 0, false, 1},
    {"add r8, r1", 0x4488, 0, false, 1},
    {"cmp r8, r9", 0x45C8, 0, false, 1},
    {"mov r0, r8", 0x4640, 0, false, 1},
    {"nop (mov r8, r8)", 0x46C0, 0, false, 1},
    {"mov pc, lr", 0x46F7, 0, true, 3},
    {"add pc, r0", 0x4487, 0, true, 3},
    {"bx lr", 0x4770, 0, true, 3},
    {"blx r3", 0x4798, 0, true, 3},
    {"ldr r0, [pc, #8]", 0x4802, 0, false, 2},
    {"ldr r0, [r1, r2]", 0x5888, 0, false, 2},
    {"str r0, [r1, r2]", 0x5088, 0, false, 2},
    {"ldrsh r0, [r1, r2]", 0x5E88, 0, false, 2},
    {"strb r0, [r1, r2]", 0x5488, 0, false, 2},
    {"ldr r0, [r1, #4]", 0x6848, 0, false, 2},
    {"str r0, [r1, #4]", 0x6048, 0, false, 2},
    {"ldrb r0, [r1, #1]", 0x7848, 0, false, 2},
    {"strh r0, [r1, #2]", 0x8048, 0, false, 2},
    {"ldr r0, [sp, #4]", 0x9801, 0, false, 2},
    {"str r0, [sp, #4]", 0x9001, 0, false, 2},
    {"adr r0, label", 0xA012, 0, false, 1},
    {"add r0, sp, #8", 0xA802, 0, false, 1},
    {"add sp, #16", 0xB004, 0, false, 1},
    {"sub sp, #16", 0xB084, 0, false, 1},
    {"uxtb r0, r1", 0xB2C8, 0, false, 1},
    {"rev r0, r1", 0xBA08, 0, false, 1},
    {"push {r0}", 0xB401, 0, false, 2},
    {"push {r4, lr}", 0xB510, 0, false, 3},
    {"push {r4-r7, lr}", 0xB5F0, 0, false, 6},
    {"pop {r0-r3}", 0xBC0F, 0, false, 5},
    {"pop {pc}", 0xBD00, 0, true, 4},
    {"pop {r4, pc}", 0xBD10, 0, true, 5},
    {"stmia r0!, {r1-r3}", 0xC00E, 0, false, 4},
    {"ldmia r0!, {r1, r2}", 0xC806, 0, false, 3},
    {"ldmia r0, {r0, r1}", 0xC803, 0, false, 3},
    {"beq (taken)", 0xD00F, 0, true, 3},
    {"beq (not taken)", 0xD00F, 0, false, 1},
    {"b", 0xE00E, 0, true, 3},
    {"cpsid i", 0xB672, 0, false, 1},
    {"cpsie i", 0xB662, 0, false, 1},
    {"wfi", 0xBF30, 0, false, 2},
    {"wfe", 0xBF20, 0, false, 2},
    {"sev", 0xBF40, 0, false, 1},
    {"nop", 0xBF00, 0, false, 1},
    {"svc 1", 0xDF01, 0, false, 1},
    {"bkpt 0", 0xBE00, 0, false, 1},
    {"bl", 0xF000, 0xF80A, true, 4},
    {"mrs r0, PRIMASK", 0xF3EF, 0x8010, false, 4},
    {"msr PRIMASK, r0", 0xF380, 0x8810, false, 4},
    {"dsb sy", 0xF3BF, 0x8F4F, false, 4},
    {"dmb sy", 0xF3BF, 0x8F5F, false, 4},
    {"isb sy", 0xF3BF, 0x8F6F, false, 4},
    // Encodings this core does not execute: it takes a HardFault instead.
    {"udf #0", 0xDE00, 0, false, 0},
    {"cbz (not in ARMv6-M)", 0xB100, 0, false, 0},
    {"it eq (not in ARMv6-M)", 0xBF08, 0, false, 0},
    {"ldmia r0!, {} (empty list)", 0xC800, 0, false, 0},
    {"bx with nonzero low bits", 0x4771, 0, true, 0},
    {"32-bit data processing (not in ARMv6-M)", 0xF100, 0x0001, false, 0},
    {"unallocated 32-bit prefix 11101", 0xE800, 0x0001, false, 0},
    {"mrs with a bad second halfword", 0xF3EF, 0xA010, false, 0},
};

TEST(M0Cycles, EachInstructionClassAtZeroWaitStates) {
  for (const Row& r : kRows) {
    EXPECT_EQ(instructionCycles(r.first, r.second, r.taken), r.cycles) << r.text;
    // Zero wait states: flash data costs nothing extra.
    EXPECT_EQ(instructionCycles(r.first, r.second, r.taken, 0, true), r.cycles) << r.text;
  }
}

TEST(M0Cycles, InstructionLengthFromTheFirstHalfword) {
  // Every 32-bit row of the table has a nonzero second halfword.
  for (const Row& r : kRows) EXPECT_EQ(isThumb32(r.first), r.second != 0) << r.text;
  EXPECT_TRUE(isThumb32(0xE800));
  EXPECT_FALSE(isThumb32(0xE7FE));  // b . (the last 16-bit prefix)
}

TEST(M0Cycles, OneWaitStateOnRefillsAndFlashData) {
  struct WaitRow {
    const char* text;
    uint16_t first, second;
    bool taken, fromFlash;
    unsigned cycles;  // at one wait state
  };
  const WaitRow rows[] = {
      {"movs: straight-line fetch, prefetch hides it", 0x2001, 0, false, false, 1},
      {"ldr literal from flash", 0x4802, 0, false, true, 3},
      {"ldr from RAM", 0x6848, 0, false, false, 2},
      {"str (no data read)", 0x6048, 0, false, true, 2},
      {"ldmia two words from flash", 0xC806, 0, false, true, 5},
      {"stmia three words (no data read)", 0xC00E, 0, false, true, 4},
      {"beq taken: refill", 0xD00F, 0, true, false, 4},
      {"beq not taken", 0xD00F, 0, false, false, 1},
      {"b: refill", 0xE00E, 0, true, false, 4},
      {"b with the flag clear still branches", 0xE00E, 0, false, false, 4},
      {"bx lr: refill", 0x4770, 0, true, false, 4},
      {"bl: refill", 0xF000, 0xF80A, true, false, 5},
      {"pop {r4, pc}: refill", 0xBD10, 0, true, false, 6},
      {"mrs", 0xF3EF, 0x8010, false, false, 4},
      {"udf stays 0", 0xDE00, 0, false, true, 0},
  };
  for (const WaitRow& r : rows)
    EXPECT_EQ(instructionCycles(r.first, r.second, r.taken, 1, r.fromFlash), r.cycles) << r.text;
}

}  // namespace
