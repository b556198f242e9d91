// Cortex-M0 intrinsics as inline assembly.
#pragma once
#include <stdint.h>

static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
static inline uint32_t __get_PRIMASK(void) {
  uint32_t r;
  __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
  return r;
}
static inline void __set_PRIMASK(uint32_t v) { __asm volatile("msr primask, %0" ::"r"(v) : "memory"); }
static inline void __WFI(void) { __asm volatile("wfi" ::: "memory"); }
static inline void __NOP(void) { __asm volatile("nop"); }
static inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
static inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
static inline void __set_MSP(uint32_t sp) { __asm volatile("msr msp, %0" ::"r"(sp) : "memory"); }
// After a new stack pointer nothing of the caller's frame may be used: the
// address travels in a register straight into the branch.
[[noreturn]] static inline void JumpToAddress(uint32_t address) {
  __asm volatile("bx %0" ::"l"(address) : "memory");
  __builtin_unreachable();
}

// Code run from RAM: the linker script places .ramfunc sections in .data,
// which the start-up code copies from flash. No flash wait state there, on
// a branch or on a constant. A call between RAM and flash is beyond a BL's
// reach and goes through a veneer the linker adds (some cycles more), so
// such a function is best a leaf.
#define FW_RAM_FUNCTION __attribute__((section(".ramfunc"), noinline))

// GCC hands Thumb-1 inline assembly to the assembler in the old divided
// syntax unless -masm-syntax-unified is given; in divided syntax there is no
// `subs`. Asm text written in unified syntax goes through this wrapper.
#if defined(__ARM_ASM_SYNTAX_UNIFIED__)
#define FW_ASM_UNIFIED(text) text
#else
#define FW_ASM_UNIFIED(text) ".syntax unified\n" text ".syntax divided\n"
#endif

// subs (1 cycle) + taken bne (3 cycles on the M0): 4 cycles per pass from
// zero-wait memory. Running from flash with its wait state (48 MHz) a taken
// branch can cost a cycle more, so the wait is never shorter than asked.
// The counter must be a low register (r0-r7): Thumb-1 subs takes no other.
static inline void BusyWaitCycles(uint32_t cycles) {
  uint32_t n = cycles / 4u;
  if (n == 0u) n = 1u;
  __asm volatile(FW_ASM_UNIFIED("1: subs %0, %0, #1\n"
                                "   bne 1b\n")
                 : "+l"(n)::"cc");
}
