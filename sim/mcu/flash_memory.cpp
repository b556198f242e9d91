#include "flash_memory.h"

#include <cstdio>

#include "chip.h"
#include "input_file.h"

namespace sim {

FlashMemory::FlashMemory(Chip& chip) : chip_(chip) { mem_.fill(0xFF); }

uint32_t FlashMemory::read(uint32_t offset) {
  if (offset + 4u > kSize) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(mem_[offset]) | static_cast<uint32_t>(mem_[offset + 1]) << 8 |
         static_cast<uint32_t>(mem_[offset + 2]) << 16 | static_cast<uint32_t>(mem_[offset + 3]) << 24;
}

void FlashMemory::write(uint32_t, uint32_t) { chip_.reportViolation("store to flash memory"); }

bool FlashMemory::program(uint32_t address, const std::vector<uint8_t>& data) {
  if (!contains(address, static_cast<uint32_t>(data.size())) || (address & 1u) != 0u || (data.size() & 1u) != 0u) {
    return false;
  }
  const uint32_t start = address - kBase;
  // Checked as a whole first: a refused half-word leaves the block unwritten.
  for (size_t i = 0; i < data.size(); i += 2) {
    const uint16_t old = static_cast<uint16_t>(mem_[start + i] | mem_[start + i + 1] << 8);
    const uint16_t value = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
    if (old != 0xFFFFu && value != 0x0000u) return false;
  }
  for (size_t i = 0; i < data.size(); ++i) mem_[start + i] = static_cast<uint8_t>(mem_[start + i] & data[i]);
  changed();
  return true;
}

void FlashMemory::erasePage(uint32_t page) {
  if (page >= kPageCount) return;
  for (uint32_t i = 0; i < kPageSize; ++i) mem_[page * kPageSize + i] = 0xFF;
  changed();
}

void FlashMemory::eraseAll() {
  mem_.fill(0xFF);
  changed();
}

bool FlashMemory::blank() const {
  for (uint8_t b : mem_) {
    if (b != 0xFF) return false;
  }
  return true;
}

bool FlashMemory::holdsBuiltImage() const {
  if (built_.empty() || built_.size() > kSize) return false;
  for (size_t i = 0; i < built_.size(); ++i) {
    if (mem_[i] != built_[i]) return false;
  }
  return true;
}

void FlashMemory::loadImage(const std::vector<uint8_t>& image) {
  mem_.fill(0xFF);
  for (size_t i = 0; i < image.size() && i < kSize; ++i) mem_[i] = image[i];
  changed();
}

bool FlashMemory::readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // A regular file of at most the flash's size ("... is larger than 64 KB").
  std::string reason;
  if (ReadInputFile(path, kSize, bytes, &reason)) return true;
  if (error) *error = reason;
  return false;
}

void FlashMemory::changed() {
  if (onContentsChanged) onContentsChanged(mem_);
}

}  // namespace sim
