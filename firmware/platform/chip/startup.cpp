// Reset entry of the supervisor. The core has loaded the main stack pointer
// from the vector table; RAM holds whatever it held. Bring every global to its
// load value, set up picolibc's thread-local block, put the clock tree in its
// reset state (SystemInit), run static constructors, then the firmware's main.
#include <stdint.h>

#include "cmsis_intrinsics.h"

extern "C" {

// Linker script symbols (stm32f058.ld); every range is word aligned.
extern const uint32_t __data_source[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern const uint32_t __tdata_source[];
extern uint32_t __tdata_start[];
extern uint32_t __tdata_end[];
extern uint32_t __tbss_start[];
extern uint32_t __tbss_end[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];
extern char __tls_base[];

using Constructor = void (*)(void);
extern const Constructor __preinit_array_start[];
extern const Constructor __preinit_array_end[];
extern const Constructor __init_array_start[];
extern const Constructor __init_array_end[];

// picolibc: points the thread pointer (__aeabi_read_tp) at a TLS block.
void _set_tls(void* tls);

// platform/hal: clock tree back to the reset state (8 MHz HSI).
void SystemInit(void);

int main(void);

[[noreturn]] void Reset_Handler(void);

}  // extern "C"

namespace {

void CopyWords(uint32_t* to, uint32_t* end, const uint32_t* from) {
  while (to != end) *to++ = *from++;
}

void ZeroWords(uint32_t* to, uint32_t* end) {
  while (to != end) *to++ = 0u;
}

void RunAll(const Constructor* f, const Constructor* end) {
  for (; f != end; ++f) (*f)();
}

}  // namespace

void Reset_Handler(void) {
  CopyWords(__data_start, __data_end, __data_source);
  CopyWords(__tdata_start, __tdata_end, __tdata_source);
  ZeroWords(__tbss_start, __tbss_end);
  ZeroWords(__bss_start, __bss_end);
  _set_tls(__tls_base);

  SystemInit();

  RunAll(__preinit_array_start, __preinit_array_end);
  RunAll(__init_array_start, __init_array_end);

  main();

  // main does not return; if it does, wait for the independent watchdog.
  for (;;) {
    __WFI();
  }
}
