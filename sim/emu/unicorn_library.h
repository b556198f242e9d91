// libunicorn, opened when the first emulated core starts its engine rather
// than linked: its relocations are most of the work of every board-sim
// start, and a board without --chip-image never runs it. Unicorn() gives
// the entry points the emulated core calls.
#pragma once
#include <unicorn/unicorn.h>

namespace sim::emu {

struct UnicornLibrary {
  decltype(&::uc_open) open;
  decltype(&::uc_close) close;
  decltype(&::uc_ctl) ctl;
  decltype(&::uc_mem_map_ptr) memMapPtr;
  decltype(&::uc_mem_unmap) memUnmap;
  decltype(&::uc_mmio_map) mmioMap;
  decltype(&::uc_hook_add) hookAdd;
  decltype(&::uc_reg_read) regRead;
  decltype(&::uc_reg_write) regWrite;
  decltype(&::uc_emu_start) emuStart;
  decltype(&::uc_emu_stop) emuStop;
  decltype(&::uc_strerror) strerror;
};

// The library, opened at the first call; throws std::runtime_error naming
// the library and the loader's reason when it cannot be opened.
const UnicornLibrary& Unicorn();
// Whether the library has been opened in this process.
bool UnicornLoaded();

}  // namespace sim::emu
