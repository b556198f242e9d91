#include "system_memory.h"

#include "chip.h"
#include "exti.h"
#include "flash_memory.h"

namespace sim {

uint8_t SystemMemory::byteAt(uint32_t address) const {
  auto wordByte = [address](uint32_t base, uint32_t word) {
    return static_cast<uint8_t>(word >> ((address - base) * 8));
  };
  if (address >= kBase && address < kBase + 4) return wordByte(kBase, kBootloaderStack);
  if (address >= kBase + 4 && address < kBase + 8) return wordByte(kBase + 4, kBootloaderEntry);
  if (address == kBootloaderIdAddress) return kBootloaderId;
  if (address >= kFlashSizeAddress && address < kFlashSizeAddress + 2) {
    return wordByte(kFlashSizeAddress, FlashMemory::kSize / 1024u);  // in KB
  }
  if (address >= kOptionBytes && address < kOptionBytes + 16) {
    // RDP, USER, DATA0, DATA1, WRP0..WRP3, each followed by its complement.
    const uint32_t index = (address - kOptionBytes) / 2;
    const bool complement = ((address - kOptionBytes) & 1u) != 0u;
    uint8_t value = 0xFF;
    switch (index) {
      case 0: value = flash_.readoutProtected() ? 0xBBu : 0xAAu; break;
      case 1: value = 0xFFu; break;
      case 4: value = static_cast<uint8_t>(flash_.writeProtection()); break;
      case 5: value = static_cast<uint8_t>(flash_.writeProtection() >> 8); break;
      default: value = 0xFFu; break;
    }
    return complement ? static_cast<uint8_t>(~value) : value;
  }
  return 0xFF;
}

uint32_t SystemMemory::read(uint32_t offset) {
  const uint32_t a = kBase + offset;
  return static_cast<uint32_t>(byteAt(a)) | static_cast<uint32_t>(byteAt(a + 1)) << 8 |
         static_cast<uint32_t>(byteAt(a + 2)) << 16 | static_cast<uint32_t>(byteAt(a + 3)) << 24;
}

uint32_t BootAlias::read(uint32_t offset) {
  switch (chip_.syscfg().memMode()) {
    case 1:
      if (offset >= SystemMemory::kMappedSize) return 0xFFFFFFFFu;
      return system_.read(offset);
    case 3: chip_.reportViolation("read of SRAM through the boot alias (not modelled)"); return 0u;
    default: return flash_.read(offset);
  }
}

void BootAlias::write(uint32_t, uint32_t) { chip_.reportViolation("store to the boot alias at 0x00000000"); }

}  // namespace sim
