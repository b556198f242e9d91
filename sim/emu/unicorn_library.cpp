#include "emu/unicorn_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace sim::emu {

namespace {

std::once_flag gOnce;
std::atomic<bool> gLoaded{false};
UnicornLibrary gLibrary;
std::string gError;

template <typename F>
void Bind(void* handle, const char* name, F* slot, std::string* missing) {
  void* p = dlsym(handle, name);
  if (p == nullptr && missing->empty()) *missing = name;
  *slot = reinterpret_cast<F>(p);
}

void Open() {
  // The run-time name of the library (its soname), then the development link.
  void* handle = nullptr;
  std::string why;
  for (const char* name : {"libunicorn.so.2", "libunicorn.so"}) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    if (why.empty()) why = dlerror();
  }
  if (handle == nullptr) {
    gError = "the emulated core needs libunicorn, which cannot be loaded: " + why;
    return;
  }
  std::string missing;
  UnicornLibrary& l = gLibrary;
  Bind(handle, "uc_open", &l.open, &missing);
  Bind(handle, "uc_close", &l.close, &missing);
  Bind(handle, "uc_ctl", &l.ctl, &missing);
  Bind(handle, "uc_mem_map_ptr", &l.memMapPtr, &missing);
  Bind(handle, "uc_mem_unmap", &l.memUnmap, &missing);
  Bind(handle, "uc_mmio_map", &l.mmioMap, &missing);
  Bind(handle, "uc_hook_add", &l.hookAdd, &missing);
  Bind(handle, "uc_reg_read", &l.regRead, &missing);
  Bind(handle, "uc_reg_write", &l.regWrite, &missing);
  Bind(handle, "uc_emu_start", &l.emuStart, &missing);
  Bind(handle, "uc_emu_stop", &l.emuStop, &missing);
  Bind(handle, "uc_strerror", &l.strerror, &missing);
  if (!missing.empty()) {
    gError = "the loaded libunicorn has no " + missing + " (a version before 2.0?)";
    return;
  }
  gLoaded = true;
}

}  // namespace

const UnicornLibrary& Unicorn() {
  // Called for every register the core reads or writes: once the library is
  // bound, without call_once (which goes through thread-local state each time).
  if (gLoaded.load(std::memory_order_acquire)) return gLibrary;
  std::call_once(gOnce, Open);
  if (!gLoaded) throw std::runtime_error(gError);
  return gLibrary;
}

bool UnicornLoaded() { return gLoaded; }

}  // namespace sim::emu
