# Source-based coverage of the firmware (clang), for scripts/coverage.sh.
# Only the firmware library is instrumented: the report is about firmware/,
# and the simulator's models stay as fast as in any other build. The
# profile counters sit in the library's writable segment, which every chip
# reset restores; the simulator leaves their sections out of the restore
# (sim/mcu/firmware_link.cpp), so they count over the whole process.
option(SUPERVISOR_COVERAGE "Instrument the firmware library for source-based coverage (clang)" OFF)
if(SUPERVISOR_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SUPERVISOR_COVERAGE needs clang (the coverage preset sets it)")
  endif()
  target_compile_options(firmware PRIVATE -fprofile-instr-generate -fcoverage-mapping)
  # SimWriteCoverageCounts (platform/sim/coverage_write.cpp) writes them on request.
  target_compile_definitions(firmware PRIVATE SUPERVISOR_COVERAGE_RUNTIME)
  # The profile runtime goes into the library itself: it finds and writes
  # the counters of the module it is linked into.
  target_link_options(firmware PRIVATE -fprofile-instr-generate)
endif()
