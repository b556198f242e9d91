// C and C++ run-time hooks the chip image needs. The firmware formats text
// with snprintf only: no stdio streams, no files, no heap, no exit.
#include <stddef.h>

#include "cmsis_intrinsics.h"

namespace {

[[noreturn]] void WaitForWatchdog() {
  for (;;) {
    __WFI();
  }
}

}  // namespace

extern "C" {

// picolibc's abort() and the stack-protector end here: stop and let the
// independent watchdog restart the chip.
[[noreturn]] void _exit(int) { WaitForWatchdog(); }

// A pure virtual function called through a half-built object.
[[noreturn]] void __cxa_pure_virtual(void) { WaitForWatchdog(); }

}  // extern "C"

// A class with a virtual destructor names operator delete in its vtable
// even though nothing is ever deleted; without these the toolchain's own
// operator delete would drag free() and malloc() in. There is no heap, so
// they are never reached.
void operator delete(void*) noexcept { WaitForWatchdog(); }
void operator delete(void*, size_t) noexcept { WaitForWatchdog(); }
