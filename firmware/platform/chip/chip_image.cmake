# The chip image: every firmware module + our HAL (FIRMWARE_MODULE_SOURCES)
# + the chip's start-up code, linked for the STM32F058 with stm32f058.ld.
#
# Outputs in the top of the build tree (build/chip with the chip preset):
#   supervisor.elf   for a debugger or openocd
#   supervisor.bin   raw flash image from 0x08000000 (st-flash, stm32flash)
#   supervisor.hex   Intel HEX of the same
#   supervisor.map   linker map
#   memory-report.txt  flash, static RAM and worst-case stack; the build
#                    fails when the image does not fit (tools/memreport.py)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CHIP_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CHIP_LINKER_SCRIPT ${CHIP_DIR}/stm32f058.ld)
set(CHIP_MEMREPORT ${CHIP_DIR}/../../../tools/memreport.py)
cmake_path(NORMAL_PATH CHIP_MEMREPORT)

file(GLOB CHIP_SOURCES CONFIGURE_DEPENDS ${CHIP_DIR}/*.cpp)

set(CHIP_IMAGE_DIR ${CMAKE_BINARY_DIR})
set(CHIP_ELF ${CHIP_IMAGE_DIR}/supervisor.elf)
set(CHIP_MAP ${CHIP_IMAGE_DIR}/supervisor.map)
set(CHIP_BIN ${CHIP_IMAGE_DIR}/supervisor.bin)
set(CHIP_HEX ${CHIP_IMAGE_DIR}/supervisor.hex)
set(CHIP_REPORT ${CHIP_IMAGE_DIR}/memory-report.txt)

add_executable(supervisor ${FIRMWARE_MODULE_SOURCES} ${CHIP_SOURCES})
set_target_properties(supervisor PROPERTIES
  OUTPUT_NAME supervisor
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${CHIP_IMAGE_DIR}
  # relink (and so re-check) when the layout or the report changes
  LINK_DEPENDS "${CHIP_LINKER_SCRIPT};${CHIP_MEMREPORT}")
target_include_directories(supervisor PRIVATE ${FIRMWARE_INCLUDE_DIRS} ${CHIP_DIR})
target_compile_options(supervisor PRIVATE -Wall -Wextra -Wno-unused-parameter)
option(SUPERVISOR_WERROR "Treat compiler warnings as errors" OFF)
if(SUPERVISOR_WERROR)
  target_compile_options(supervisor PRIVATE -Werror)
endif()
# The tick handler runs every millisecond: its unit is optimised for speed,
# without the early scheduling pass (which hoists loads until the four
# registers an interrupt handler has for free no longer suffice).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../../core/Tick.cpp TARGET_DIRECTORY supervisor
  PROPERTIES COMPILE_OPTIONS "-O2;-fno-schedule-insns")
# Our own start-up code replaces picolibc's crt0; --gc-sections is in the
# toolchain's linker flags.
target_link_options(supervisor PRIVATE
  -T${CHIP_LINKER_SCRIPT}
  -nostartfiles
  -Wl,-Map=${CHIP_MAP}
  -Wl,--cref)

# The .su and .ci files of the stack analysis sit next to the object files.
set(CHIP_OBJECT_DIR ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/supervisor.dir)

# The flashable images are written only for an image that passes the memory
# report, so a failed build leaves no .bin/.hex to flash by mistake (the .elf
# stays for inspection; the next build links and checks it again).
add_custom_command(TARGET supervisor POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E rm -f ${CHIP_BIN} ${CHIP_HEX}
  COMMAND ${Python3_EXECUTABLE} ${CHIP_MEMREPORT}
          --elf ${CHIP_ELF}
          --map ${CHIP_MAP}
          --objects ${CHIP_OBJECT_DIR}
          --objdump ${CMAKE_OBJDUMP}
          --report ${CHIP_REPORT}
  COMMAND ${CMAKE_OBJCOPY} -O binary ${CHIP_ELF} ${CHIP_BIN}
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${CHIP_ELF} ${CHIP_HEX}
  BYPRODUCTS ${CHIP_BIN} ${CHIP_HEX} ${CHIP_MAP} ${CHIP_REPORT}
  COMMENT "Memory report, supervisor.bin and supervisor.hex"
  VERBATIM)
