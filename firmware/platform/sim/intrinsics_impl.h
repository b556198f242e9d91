// On the simulated chip every intrinsic is a call into the chip model: it
// costs virtual time, and interrupts are delivered there.
#pragma once
#include <stdint.h>

// Code the chip runs from RAM: the host has no such place.
#define FW_RAM_FUNCTION

extern "C" {
void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t);
void __WFI(void);
void __NOP(void);
void __DSB(void);
void __ISB(void);
void __set_MSP(uint32_t);
[[noreturn]] void JumpToAddress(uint32_t address);
void BusyWaitCycles(uint32_t cycles);
}
