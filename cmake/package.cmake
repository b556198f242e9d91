# Installing the simulated board and the host tools (cmake --install) and a
# Debian package of them (cpack -G DEB in the build folder).
#
#   bin/                          board-sim, supervisor-ctl, eeprom-log,
#                                 board-sim-host-exec (scripts/host-exec.sh)
#   lib/board-supervisor/         the firmware and simulator libraries board-sim
#                                 runs on, the i2c-dev preload library
#   share/board-supervisor/       the chip image (when the chip build made one)
#   share/man/man1/               man pages made from each program's --help
#   share/bash-completion/completions/  board-sim's options and console commands
#   lib/python3/dist-packages/    the Python package boardsim and its pytest plugin
#
# The installed programs find their libraries by their own place (RPATH
# $ORIGIN/..), the chip image and the preload library the same way, never
# in the source or build tree.
include(GNUInstallDirs)
set(SUPERVISOR_PACKAGE board-supervisor)
set(SUPERVISOR_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${SUPERVISOR_PACKAGE})
set(SUPERVISOR_DATADIR ${CMAKE_INSTALL_DATADIR}/${SUPERVISOR_PACKAGE})

# The tools' version is the firmware's (firmware/core/Version.cpp).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/firmware/core/Version.cpp)
file(STRINGS ${CMAKE_SOURCE_DIR}/firmware/core/Version.cpp _version_lines REGEX "SW_Ver_(No|Idx) = [0-9]+")
string(REGEX REPLACE ".*SW_Ver_No = ([0-9]+).*" "\\1" _major "${_version_lines}")
string(REGEX REPLACE ".*SW_Ver_Idx = ([0-9]+).*" "\\1" _minor "${_version_lines}")
set(SUPERVISOR_VERSION "${_major}.${_minor}")
foreach(tool board-sim supervisor-ctl eeprom-log cycle-report)
  target_compile_definitions(${tool} PRIVATE SUPERVISOR_VERSION="${SUPERVISOR_VERSION}")
endforeach()

file(RELATIVE_PATH _lib_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${SUPERVISOR_LIBDIR})
set_target_properties(board-sim supervisor-ctl eeprom-log PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_bin}")
set_target_properties(sim firmware PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS board-sim supervisor-ctl eeprom-log RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS sim firmware i2c-preload LIBRARY DESTINATION ${SUPERVISOR_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/build/chip/supervisor.bin ${CMAKE_SOURCE_DIR}/build/chip/supervisor.elf
        DESTINATION ${SUPERVISOR_DATADIR} OPTIONAL)

# host-exec: the script with the preload library's place beside it.
file(RELATIVE_PATH _preload_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${SUPERVISOR_LIBDIR}/libi2c-preload.so)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/host-exec.sh)
file(READ ${CMAKE_SOURCE_DIR}/scripts/host-exec.sh _host_exec)
string(REPLACE "installed_preload=\"\"" "installed_preload=\"${_preload_from_bin}\"" _host_exec "${_host_exec}")
string(REPLACE "version=\"\"" "version=\"${SUPERVISOR_VERSION}\"" _host_exec "${_host_exec}")
file(WRITE ${CMAKE_BINARY_DIR}/package/board-sim-host-exec "${_host_exec}")
file(CHMOD ${CMAKE_BINARY_DIR}/package/board-sim-host-exec PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_BINARY_DIR}/package/board-sim-host-exec DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages from each program's own --help and --version (help2man).
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(_pages)
  foreach(entry "board-sim|the simulated supervisor board"
                "supervisor-ctl|the supervisor's register window over i2c-dev"
                "eeprom-log|decode the supervisor's EEPROM store and event log"
                "board-sim-host-exec|run a program against board-sim's host I2C bus")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 what)
    if(TARGET ${name})
      set(program $<TARGET_FILE:${name}>)
      set(depends ${name})
    else()
      set(program ${CMAKE_BINARY_DIR}/package/${name})
      set(depends ${CMAKE_SOURCE_DIR}/scripts/host-exec.sh)
    endif()
    # The sanitizers of the host build must not fail the page for a leak report.
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/${name}.1
                       COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 BOARD_SIM_PRELOAD=/dev/null
                               ${HELP2MAN} --no-info --no-discard-stderr --name=${what} --version-string=${SUPERVISOR_VERSION}
                               --output=${CMAKE_BINARY_DIR}/package/${name}.1 ${program}
                       DEPENDS ${depends} VERBATIM)
    list(APPEND _pages ${CMAKE_BINARY_DIR}/package/${name}.1)
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# bash-completion loads a command's completion by the command's name: one
# file, linked under each of the other names.
set(_completions ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/scripts/board-sim.bash-completion DESTINATION ${_completions} RENAME board-sim)
foreach(name supervisor-ctl eeprom-log board-sim-host-exec)
  install(CODE "file(CREATE_LINK board-sim \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_completions}/${name}\" SYMBOLIC)")
endforeach()

# The Python package boardsim and its pytest plugin (python/boardsim), where
# Debian's python3 finds it for a prefix (/usr or /usr/local), with the
# metadata that registers the plugin (the entry point pip would write).
set(_python_dir lib/python3/dist-packages)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/boardsim DESTINATION ${_python_dir} PATTERN __pycache__ EXCLUDE)
file(WRITE ${CMAKE_BINARY_DIR}/package/boardsim.dist-info/METADATA
     "Metadata-Version: 2.1\nName: boardsim\nVersion: ${SUPERVISOR_VERSION}\n"
     "Summary: The simulated supervisor board (board-sim) for Python tests, with a pytest plugin\n")
file(WRITE ${CMAKE_BINARY_DIR}/package/boardsim.dist-info/entry_points.txt
     "[pytest11]\nboardsim = boardsim.pytest_plugin\n")
file(WRITE ${CMAKE_BINARY_DIR}/package/boardsim.dist-info/top_level.txt "boardsim\n")
install(DIRECTORY ${CMAKE_BINARY_DIR}/package/boardsim.dist-info/
        DESTINATION ${_python_dir}/boardsim-${SUPERVISOR_VERSION}.dist-info)

# The Debian package: cpack -G DEB in the build folder (build/host-release).
set(CPACK_PACKAGE_NAME ${SUPERVISOR_PACKAGE})
set(CPACK_PACKAGE_VERSION ${SUPERVISOR_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Simulated supervisor board and host tools (board-sim, supervisor-ctl, eeprom-log)")
set(CPACK_PACKAGE_CONTACT "Board supervisor team <supervisor@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/firmware ${CMAKE_BINARY_DIR}/sim)
# board-sim opens libunicorn only for --chip-image (dlopen), which the
# shared-library scan does not see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libunicorn2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "i2c-tools")

include(CPack)

# The installed set run from a scratch prefix with the source and build trees out of reach.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_test(NAME Install.ToolsRunFromTheirPrefixAlone
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/install_check.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(Install.ToolsRunFromTheirPrefixAlone PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
