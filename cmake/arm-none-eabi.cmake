# Cross toolchain for the supervisor's STM32F058 (Cortex-M0, ARMv6-M, Thumb-1):
# Debian's arm-none-eabi GCC with picolibc.
#
#   cmake --preset chip && cmake --build --preset chip

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP arm-none-eabi-objdump REQUIRED)
find_program(CMAKE_SIZE arm-none-eabi-size)
find_program(CMAKE_NM arm-none-eabi-nm)

# There is nothing to run a test executable on: probe the compiler with a
# static library instead of a linked program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Look for headers and libraries of the target only where the toolchain keeps them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Core and C library. PICOLIBC_INTEGER_PRINTF_SCANF picks picolibc's
# integer-only printf: picolibc.specs turns it into
# --defsym=vfprintf=__i_vfprintf on the link line, so it must reach the link;
# without it the double-precision printf, about 6.8 KB, is linked in
# silently. It is on the compile lines too, where picolibc versions that
# select declarations by it look for it.
set(_chip_machine_flags "-mcpu=cortex-m0 -mthumb --specs=picolibc.specs -DPICOLIBC_INTEGER_PRINTF_SCANF")

# -Os; sections per function and object so that the
# linker's --gc-sections drops what nothing uses; per-function stack frames
# (.su) and call graphs (.ci) for the memory report; -g costs no flash.
set(_chip_code_flags "-Os -g -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su")

# No exceptions, no RTTI, no guard variables or __cxa_guard calls for
# function-local statics (one core; a static must not be first reached from
# an interrupt handler while the main line constructs it), and no
# __cxa_atexit/__dso_handle for static destructors (they never run).
set(_chip_cxx_flags "-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")

set(CMAKE_C_FLAGS_INIT "${_chip_machine_flags} ${_chip_code_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_chip_machine_flags} ${_chip_code_flags} ${_chip_cxx_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_chip_machine_flags}")
# CMake puts CMAKE_<LANG>_FLAGS on the link line of an executable too, so the
# machine flags, the specs file and the printf choice reach the linker from
# there (a second --specs=picolibc.specs would make the driver fail).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

# -Os is in the base flags, so Debug (which adds only -g) builds the same code
# as MinSizeRel, the chip preset's type; Release would append -O3 and win.

unset(_chip_machine_flags)
unset(_chip_code_flags)
unset(_chip_cxx_flags)
