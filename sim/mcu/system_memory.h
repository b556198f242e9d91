// The chip's system memory (0x1FFFEC00-0x1FFFF7FF, 3 KB of ROM holding the
// built-in bootloader) and the option bytes after it (0x1FFFF800), and the
// boot alias at 0x00000000 that SYSCFG's memory mapping field points at main
// flash, system memory or SRAM.
//
// The bootloader's code is not modelled word by word: the region reads its
// vector table (initial stack pointer, reset entry), the bootloader ID and
// the flash size word as documented for this device, and 0xFF elsewhere.
// What the bootloader does is sim/mcu/bootloader.
#pragma once
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Chip;
class FlashMemory;

class SystemMemory : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0x1FFFEC00u;
  static constexpr uint32_t kSize = 0xC00u;             // up to the option bytes
  static constexpr uint32_t kMappedSize = kSize + 16u;  // with the option bytes
  static constexpr uint32_t kBootloaderStack = 0x20000458u;
  static constexpr uint32_t kBootloaderEntry = 0x1FFFF6A1u;  // Thumb address of its reset code
  static constexpr uint32_t kBootloaderIdAddress = 0x1FFFF7A6u;
  static constexpr uint8_t kBootloaderId = 0x21u;  // USART1/USART2 bootloader of this family
  static constexpr uint32_t kFlashSizeAddress = 0x1FFFF7CCu;
  static constexpr uint32_t kOptionBytes = 0x1FFFF800u;

  explicit SystemMemory(FlashMemory& flash) : flash_(flash) {}
  uint32_t read(uint32_t offset) override;
  void write(uint32_t, uint32_t) override {}  // ROM; option bytes change through the bootloader
  void reset() override {}
  uint8_t byteAt(uint32_t address) const;

 private:
  FlashMemory& flash_;
};

// What the core sees at 0x00000000 (64 KB): main flash, system memory or
// SRAM, as MEM_MODE in SYSCFG_CFGR1 selects.
class BootAlias : public Peripheral {
 public:
  BootAlias(Chip& chip, FlashMemory& flash, SystemMemory& system) : chip_(chip), flash_(flash), system_(system) {}
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  void reset() override {}

 private:
  Chip& chip_;
  FlashMemory& flash_;
  SystemMemory& system_;
};

}  // namespace sim
