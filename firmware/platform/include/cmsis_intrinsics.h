// Core intrinsics the firmware uses, the same names on the chip and on the
// simulated chip. Each machine supplies intrinsics_impl.h (platform/chip or
// platform/sim, chosen by the include path):
//
//   void     __disable_irq(void);   PRIMASK := 1
//   void     __enable_irq(void);    PRIMASK := 0
//   uint32_t __get_PRIMASK(void);
//   void     __set_PRIMASK(uint32_t);
//   void     __WFI(void);           sleep until an interrupt is pending
//   void     __NOP(void);
//   void     __DSB(void);
//   void     __ISB(void);
//   void     __set_MSP(uint32_t);   load the main stack pointer
//   void     JumpToAddress(uint32_t);  branch to the Thumb code at that
//            address (bit 0 set); never returns. Used with __set_MSP to hand
//            the core to other code; on the simulated chip the running
//            firmware is left as a reset leaves it.
//   void     BusyWaitCycles(uint32_t cycles);  calibrated busy wait of about
//            that many core clock cycles (at least 4)
//   FW_RAM_FUNCTION                 before a function: run from RAM on the
//            chip (no flash wait states); nothing on the simulated chip
#pragma once
#include <stdint.h>

#include "intrinsics_impl.h"
