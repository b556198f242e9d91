// Host glue: the firmware's vector table and reset handler as the simulated
// chip sees them. The same handler list as the chip's vector table.
#include "cmsis_intrinsics.h"
#include "sim_hooks.h"
#include "vector_list.h"

extern "C" void SystemInit(void);
int main(void);

extern "C" void Default_Handler(void) {
  for (;;) {
    __WFI();  // until the independent watchdog resets the chip
  }
}

#define FW_DECLARE_EXCEPTION(number, name) extern "C" void name(void) __attribute__((weak, alias("Default_Handler")));
#define FW_DECLARE_IRQ(irq, name) extern "C" void name(void) __attribute__((weak, alias("Default_Handler")));
#define FW_DECLARE_RESERVED(number)
FW_VECTOR_LIST(FW_DECLARE_EXCEPTION, FW_DECLARE_IRQ, FW_DECLARE_RESERVED)

namespace {
#define FW_SLOT_EXCEPTION(number, name) name,
#define FW_SLOT_IRQ(irq, name) name,
#define FW_SLOT_RESERVED(number) nullptr,
// Slot 0 (initial stack pointer) and 1 (reset) are not taken as exceptions.
const simhw::Handler kVectors[] = {nullptr, nullptr, FW_VECTOR_LIST(FW_SLOT_EXCEPTION, FW_SLOT_IRQ, FW_SLOT_RESERVED)};

void ResetHandler(void) {
  // The simulator has restored every global to its load value already.
  SystemInit();
  main();
  for (;;) {
    __WFI();
  }
}

// A writable firmware global: its address locates the data segment.
int g_globalsMarker = 1;

const bool g_registered = (simhw::RegisterFirmware(kVectors, static_cast<int>(sizeof(kVectors) / sizeof(kVectors[0])),
                                                   ResetHandler, &g_globalsMarker),
                           true);
}  // namespace
