// Cortex-M0 instruction timing: the core cycles one executed Thumb instruction
// takes, from its encoding, whether it changed the flow of control, and the
// flash wait states in force. Used wherever the chip image's own machine code
// is run and its time is counted (the emulated chip, the handler cycle bench).
//
// The figures are the Cortex-M0's (single-cycle multiplier, zero-wait-state
// bus): data processing 1, loads and stores 2, LDM/STM/PUSH/POP 1+N, POP with
// PC 4+N (N the other registers in the list), a taken branch (B, Bcond, BX,
// BLX, MOV/ADD to PC) 3, a conditional branch not taken 1, BL 4, MRS, MSR,
// DSB, DMB and ISB 4, WFI and WFE 2, the other hints and CPSID/CPSIE 1.
//
// Flash wait states: the flash's prefetch buffer hides them on straight-line
// fetches, so each wait state is charged once for the refill after a change of
// flow and once per data word the instruction read from flash (a literal load,
// an LDM from a table in flash).
#pragma once
#include <cstdint>

namespace sim::emu {

// Exception entry (stacking the eight-word frame, the vector fetch) and
// exception return (EXC_RETURN, unstacking), each in core cycles.
constexpr unsigned kExceptionEntryCycles = 16;
constexpr unsigned kExceptionReturnCycles = 16;

// True when `first` is the first halfword of a 32-bit Thumb instruction.
constexpr bool isThumb32(uint16_t first) { return (first >> 11) >= 0x1Du; }

// Core cycles of the instruction whose halfwords are `first` and `second`
// (`second` is read only for a 32-bit encoding). `branchTaken`: the PC after
// it is not the fall-through (only a conditional branch depends on it; the
// other flow changes always count as taken). `flashWaitStates`: FLASH_ACR's
// LATENCY in force (0 or 1). `dataFromFlash`: its data accesses went to flash.
//
// An encoding the Cortex-M0 does not execute (UDF, the unallocated 32-bit
// space) gives 0: the core takes a HardFault on it instead, whose entry the
// caller charges with kExceptionEntryCycles. SVC and BKPT give 1 for the
// instruction itself; the exception or halt that follows is the caller's.
unsigned instructionCycles(uint16_t first, uint16_t second, bool branchTaken, unsigned flashWaitStates = 0,
                           bool dataFromFlash = false);

}  // namespace sim::emu
