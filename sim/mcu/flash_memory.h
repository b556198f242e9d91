// The chip's 64 KB main flash at 0x08000000: 64 pages of 1 KB, read by the
// core as words, erased by page or all at once and programmed by half-words
// (a half-word that is not erased takes only 0x0000, as on the chip; any
// other value is a programming error and nothing of the block is written).
// With it the option bytes the bootloader changes: readout protection and
// the write protection of 4 KB groups.
//
// Every erase and every programmed block is told to onContentsChanged with
// the whole contents (board-sim keeps them in its flash state file).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "peripheral.h"

namespace sim {

class Chip;

class FlashMemory : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0x08000000u;
  static constexpr uint32_t kSize = 64u * 1024u;
  static constexpr uint32_t kPageSize = 1024u;
  static constexpr uint32_t kPageCount = kSize / kPageSize;
  static constexpr uint32_t kProtectGroupSize = 4096u;  // one write-protection bit per 4 KB
  using Image = std::array<uint8_t, kSize>;

  explicit FlashMemory(Chip& chip);
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;  // the core cannot store to flash
  void reset() override {}                               // flash keeps its contents through every reset

  const Image& contents() const { return mem_; }
  bool contains(uint32_t address, uint32_t length) const {
    return address >= kBase && length <= kSize && address - kBase <= kSize - length;
  }
  // Programs the bytes at `address` (inside the flash, even address and
  // length). False, and nothing written, when a half-word is not erased.
  bool program(uint32_t address, const std::vector<uint8_t>& data);
  void erasePage(uint32_t page);
  void eraseAll();
  bool pageProtected(uint32_t page) const { return (wrp_ & (1u << (page * kPageSize / kProtectGroupSize))) == 0u; }
  bool blank() const;

  // ---- option bytes
  bool readoutProtected() const { return readoutProtected_; }
  void setReadoutProtected(bool on) { readoutProtected_ = on; }
  uint16_t writeProtection() const { return wrp_; }  // bit n 0: group n (4 KB) protected
  void setWriteProtection(uint16_t wrp) { wrp_ = wrp; }

  // ---- images and the state file
  // The image the build made; the simulator runs the linked firmware only
  // while the flash begins with exactly these bytes.
  void setBuiltImage(const std::vector<uint8_t>& image) { built_ = image; }
  bool holdsBuiltImage() const;
  const std::vector<uint8_t>& builtImage() const { return built_; }
  // Erased flash with the image programmed from the start.
  void loadImage(const std::vector<uint8_t>& image);
  static bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
  // Called after every change of the contents (on the firmware's thread
  // while the chip runs).
  std::function<void(const Image& contents)> onContentsChanged;

 private:
  Chip& chip_;
  Image mem_;
  std::vector<uint8_t> built_;
  bool readoutProtected_ = false;
  uint16_t wrp_ = 0xFFFFu;

  void changed();
};

}  // namespace sim
