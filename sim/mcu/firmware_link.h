// The simulator's side of the firmware link: the registered firmware, and
// the snapshot of its globals that every chip reset restores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip.h"

namespace sim {

class FirmwareLink {
 public:
  static bool registered();
  static FirmwareEntry entry();
  // Takes the snapshot of the firmware's writable data on first use.
  static void snapshotOnce();
  // Every firmware global back to its load value, as the start-up code does.
  static void restoreGlobals();
  // Leaves [start, start + size) out of every later restore, where it lies
  // in the restored range: for data that is not the firmware's own (the
  // fuzzers' coverage counters, which must outlive a reset).
  static void keepAtRestore(const void* start, size_t size);
  // Every range back in the restore (for tests).
  static void forgetKept();
  // True when the address lies in the restored range (a check for tests).
  static bool coversAddress(const void* p);
  static size_t globalsSize();
};

}  // namespace sim
