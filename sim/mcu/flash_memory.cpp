#include "flash_memory.h"

#include <cstdio>

#include "chip.h"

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
  persist();
  return true;
}

void FlashMemory::erasePage(uint32_t page) {
  if (page >= kPageCount) return;
  for (uint32_t i = 0; i < kPageSize; ++i) mem_[page * kPageSize + i] = 0xFF;
  persist();
}

void FlashMemory::eraseAll() {
  mem_.fill(0xFF);
  persist();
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
  persist();
}

bool FlashMemory::readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  bytes->clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (bytes->size() == kSize) {
      std::fclose(f);
      if (error) *error = path + " is larger than the 64 KB flash";
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(c));
  }
  std::fclose(f);
  return true;
}

bool FlashMemory::attachBackingFile(const std::string& path, std::string* error) {
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes, error)) return false;
    if (bytes.size() != kSize) {
      if (error) *error = path + " is not a 64 KB flash image";
      return false;
    }
    for (size_t i = 0; i < kSize; ++i) mem_[i] = bytes[i];
  }
  backingFile_ = path;
  persist();
  if (persistFailing_) {
    backingFile_.clear();
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

void FlashMemory::persist() {
  if (backingFile_.empty()) return;
  const std::string tmp = backingFile_ + ".tmp";
  bool ok = false;
  if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
    const size_t n = std::fwrite(mem_.data(), 1, mem_.size(), f);
    ok = std::fflush(f) == 0 && n == mem_.size();
    ok = std::fclose(f) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), backingFile_.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
  }
  // The file keeps its last good state; say so once per run of failures.
  if (!ok && !persistFailing_) std::fprintf(stderr, "sim: cannot write the flash image %s\n", backingFile_.c_str());
  persistFailing_ = !ok;
}

}  // namespace sim
