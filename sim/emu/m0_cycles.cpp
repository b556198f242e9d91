// Cortex-M0 instruction timing from the Thumb encoding (see m0_cycles.h).
#include "emu/m0_cycles.h"

namespace sim::emu {

namespace {

unsigned popcount8(uint16_t bits) {
  unsigned n = 0;
  for (bits &= 0xFFu; bits != 0u; bits &= bits - 1u) ++n;
  return n;
}

// What one instruction does, before the wait states are added.
struct Timing {
  unsigned cycles = 0;      // 0: not an instruction this core executes
  bool flowChange = false;  // refills the pipeline from the new PC
  unsigned dataWords = 0;   // data words read (for wait states on flash data)
};

Timing load(unsigned words = 1) { return {1u + words, false, words}; }

Timing decode32(uint16_t first, uint16_t second) {
  // BL: 11110 S imm10, 11 J1 1 J2 imm11.
  if ((first & 0xF800u) == 0xF000u && (second & 0xD000u) == 0xD000u) return {4, true, 0};
  // MSR: 11110 0111 00 0 Rn, 10 0 0 1000 SYSm.
  if ((first & 0xFFF0u) == 0xF380u && (second & 0xFF00u) == 0x8800u) return {4, false, 0};
  // MRS: 11110 0111 11 0 1111, 10 0 0 Rd SYSm.
  if (first == 0xF3EFu && (second & 0xF000u) == 0x8000u) return {4, false, 0};
  // DSB, DMB, ISB: 11110 0111 01 1 1111, 10 0 0 1111 0100/0101/0110 option.
  if (first == 0xF3BFu) {
    const uint16_t op = second & 0xFFF0u;
    if (op == 0x8F40u || op == 0x8F50u || op == 0x8F60u) return {4, false, 0};
  }
  return {};
}

Timing decode16(uint16_t hw, bool taken) {
  switch (hw >> 12) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
      // Shifts by immediate, ADDS/SUBS register and 3-bit immediate,
      // MOVS/CMP/ADDS/SUBS 8-bit immediate.
      return {1, false, 0};
    case 0x4:
      if ((hw & 0xFC00u) == 0x4000u) return {1, false, 0};  // data processing, MULS included
      if ((hw & 0xFC00u) == 0x4400u) {
        const unsigned op = (hw >> 8) & 3u;
        if (op == 3u) {  // BX / BLX register
          if ((hw & 0x0007u) != 0u) return {};
          return {3, true, 0};
        }
        const unsigned rd = (hw & 7u) | ((hw >> 4) & 8u);
        if (op != 1u && rd == 15u) return {3, true, 0};  // ADD PC / MOV PC
        return {1, false, 0};                            // ADD, CMP, MOV high registers
      }
      return load();  // LDR literal
    case 0x5:         // load/store register offset
    case 0x6:         // LDR/STR word immediate
    case 0x7:         // LDRB/STRB immediate
    case 0x8:         // LDRH/STRH immediate
    case 0x9:         // LDR/STR SP-relative
    {
      // Register offset: STR, STRH, STRB store, the other five load. The
      // immediate and SP-relative forms carry L in bit 11.
      const bool isLoad = (hw >> 12) == 0x5 ? ((hw >> 9) & 7u) >= 3u : ((hw >> 11) & 1u) != 0u;
      return isLoad ? load() : Timing{2, false, 0};
    }
    case 0xA:  // ADR, ADD Rd, SP, #imm
      return {1, false, 0};
    case 0xB:
      switch ((hw >> 8) & 0xFu) {
        case 0x0:  // ADD/SUB SP, #imm
        case 0x2:  // SXTH, SXTB, UXTH, UXTB
          return {1, false, 0};
        case 0x4:
        case 0x5:  // PUSH {reglist, LR}
          return {1u + popcount8(hw) + ((hw >> 8) & 1u), false, 0};
        case 0x6:  // CPSIE / CPSID i
          if ((hw & 0xFFEFu) == 0xB662u) return {1, false, 0};
          return {};
        case 0xA:  // REV, REV16, REVSH (op 10 is unallocated)
          if (((hw >> 6) & 3u) == 2u) return {};
          return {1, false, 0};
        case 0xC:  // POP {reglist}
          return {1u + popcount8(hw), false, popcount8(hw)};
        case 0xD:  // POP {reglist, PC}
          return {4u + popcount8(hw), true, popcount8(hw) + 1u};
        case 0xE:  // BKPT
          return {1, false, 0};
        case 0xF:  // hints: NOP, YIELD, WFE, WFI, SEV
          if ((hw & 0x000Fu) != 0u) return {};
          switch ((hw >> 4) & 0xFu) {
            case 0x2:
            case 0x3: return {2, false, 0};  // WFE, WFI
            default: return {1, false, 0};   // NOP, YIELD, SEV, and the hints it treats as NOP
          }
        default:  // CBZ/CBNZ and the rest are not in this architecture
          return {};
      }
    case 0xC: {  // STM / LDM
      const unsigned n = popcount8(hw);
      if (n == 0u) return {};  // an empty list is UNPREDICTABLE; the core faults
      const bool isLoad = ((hw >> 11) & 1u) != 0u;
      return {1u + n, false, isLoad ? n : 0u};
    }
    case 0xD: {
      const unsigned cond = (hw >> 8) & 0xFu;
      if (cond == 0xEu) return {};             // UDF
      if (cond == 0xFu) return {1, false, 0};  // SVC
      return taken ? Timing{3, true, 0} : Timing{1, false, 0};
    }
    case 0xE:
      if ((hw & 0x0800u) == 0u) return {3, true, 0};  // B
      return {};
    default: return {};
  }
}

}  // namespace

unsigned instructionCycles(uint16_t first, uint16_t second, bool branchTaken, unsigned flashWaitStates,
                           bool dataFromFlash) {
  const Timing t = isThumb32(first) ? decode32(first, second) : decode16(first, branchTaken);
  if (t.cycles == 0u) return 0;
  unsigned cycles = t.cycles;
  if (t.flowChange) cycles += flashWaitStates;
  if (dataFromFlash) cycles += flashWaitStates * t.dataWords;
  return cycles;
}

}  // namespace sim::emu
