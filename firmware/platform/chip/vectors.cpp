// The chip's vector table: the initial main stack pointer, the reset vector,
// then one word per exception and interrupt in the order of vector_list.h.
// The linker script places it at the start of flash.
//
// A handler that no firmware module defines is a weak alias of
// Default_Handler, which sleeps for ever: the main loop no longer refreshes
// the independent watchdog, and the watchdog restarts the chip.
#include <stdint.h>

#include "cmsis_intrinsics.h"
#include "vector_list.h"

extern "C" {

// Top of RAM, from the linker script.
extern uint32_t _estack[];

// startup.cpp
[[noreturn]] void Reset_Handler(void);

void Default_Handler(void) {
  for (;;) {
    __WFI();
  }
}

#define FW_WEAK_HANDLER(number, name) void name(void) __attribute__((weak, alias("Default_Handler")));
#define FW_NO_HANDLER(number)
FW_VECTOR_LIST(FW_WEAK_HANDLER, FW_WEAK_HANDLER, FW_NO_HANDLER)
#undef FW_WEAK_HANDLER
#undef FW_NO_HANDLER

}  // extern "C"

namespace {

using Handler = void (*)(void);

// Vector numbers in list order (1 is the reset vector, the first handler
// word); the table is correct only if word i holds vector i.
constexpr uint32_t kVectorNumbers[] = {1,
#define FW_EXCEPTION_NUMBER(number, name) number,
#define FW_IRQ_NUMBER(irq, name) 16 + (irq),
#define FW_RESERVED_NUMBER(number) number,
                                       FW_VECTOR_LIST(FW_EXCEPTION_NUMBER, FW_IRQ_NUMBER, FW_RESERVED_NUMBER)
#undef FW_EXCEPTION_NUMBER
#undef FW_IRQ_NUMBER
#undef FW_RESERVED_NUMBER
};

constexpr bool VectorsInTableOrder() {
  for (uint32_t i = 0; i < sizeof(kVectorNumbers) / sizeof(kVectorNumbers[0]); ++i) {
    if (kVectorNumbers[i] != i + 1) return false;
  }
  return true;
}

// 15 system exception slots (1..15) and the STM32F05x's 32 interrupt lines.
constexpr uint32_t kHandlerSlots = 15 + 32;
static_assert(sizeof(kVectorNumbers) / sizeof(kVectorNumbers[0]) == kHandlerSlots,
              "vector_list.h must name every slot from vector 2 to vector 47");
static_assert(VectorsInTableOrder(), "vector_list.h must list the vectors in table order");

struct VectorTable {
  const void* initial_sp;
  Handler handlers[kHandlerSlots];
};
static_assert(sizeof(VectorTable) == 4 * (1 + kHandlerSlots), "a vector is one 32-bit word");

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable g_vector_table = {
    _estack,
    {Reset_Handler,
#define FW_EXCEPTION_ENTRY(number, name) name,
#define FW_IRQ_ENTRY(irq, name) name,
#define FW_RESERVED_ENTRY(number) nullptr,
     FW_VECTOR_LIST(FW_EXCEPTION_ENTRY, FW_IRQ_ENTRY, FW_RESERVED_ENTRY)
#undef FW_EXCEPTION_ENTRY
#undef FW_IRQ_ENTRY
#undef FW_RESERVED_ENTRY
    },
};
