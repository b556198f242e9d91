#include "system_memory.h"

namespace sim {

uint32_t SystemMemory::read(uint32_t offset) {
  if (offset == 0) return kBootloaderStack;
  if (offset == 4) return kBootloaderEntry;
  return 0xFFFFFFFFu;
}

}  // namespace sim
