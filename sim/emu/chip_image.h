// A chip image for the emulated core: the bytes of main flash (from an ELF
// file's loadable segments, or a raw binary as a programmer writes it) and,
// from an ELF file, its symbols, so that measurements can name handlers and
// tests can find firmware variables in the emulated RAM.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::emu {

// Bytes the start-up code puts into RAM: an initialised section's load
// image at its run address, or zeros.
struct RamBlock {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct ImageSymbol {
  uint32_t address = 0;  // Thumb bit cleared for functions
  uint32_t size = 0;
  bool function = false;
};

class ChipImage {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000u;
  static constexpr uint32_t kFlashSize = 64u * 1024u;
  // The largest file read: an ELF file with its debug sections is some
  // 400 KB for a 30 KB image.
  static constexpr uint64_t kLargestFile = 16u << 20;

  // Reads an ELF file (ARM, 32-bit, little-endian; every loadable segment
  // inside main flash, RAM segments taken from their load addresses) or a
  // raw image of at most 64 KB (any file not starting with the ELF magic),
  // from a regular file of at most 16 MB. False with the reason in *error
  // for anything else (a directory, a device, a FIFO, a truncated ELF file).
  bool load(const std::string& path, std::string* error);

  const std::string& path() const { return path_; }
  // The flash bytes from the start of main flash (at most 64 KB).
  const std::vector<uint8_t>& flash() const { return flash_; }
  bool hasSymbols() const { return !symbols_.empty(); }
  // nullptr when the image has no such symbol. Names are the linker's, and
  // for C++ names also the demangled ones ("HAL_Init()", "(anonymous
  // namespace)::secTick").
  const ImageSymbol* symbol(const std::string& name) const;
  // RAM as the start-up code leaves it before it runs constructors (.data
  // copied, .bss zero), from an ELF file's segments; empty for a raw image.
  const std::vector<RamBlock>& ramAtStart() const { return ramAtStart_; }
  // The function containing `address`, "" when none is known.
  std::string functionAt(uint32_t address) const;

 private:
  std::string path_;
  std::vector<uint8_t> flash_;
  std::map<std::string, ImageSymbol> symbols_;
  std::map<uint32_t, std::pair<std::string, uint32_t>> functions_;  // start -> name, size
  std::vector<RamBlock> ramAtStart_;

  bool loadElf(const std::vector<uint8_t>& bytes, std::string* error);
};

}  // namespace sim::emu
