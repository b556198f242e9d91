// The chip image's own machine code, called function by function on the
// emulated Cortex-M0 (sim::emu::EmulatedCore), for counting the cycles of
// its handlers and calling its functions from a test: the image programmed
// into the chip's flash model, RAM as the start-up code leaves it (.data
// copied, .bss zero), every peripheral and core-peripheral access routed to
// the board's register models, each instruction charged with the Cortex-M0
// cycle table at the flash wait states in force.
//
// The core takes no exceptions here: a call sets up the stack, enters the
// function with its arguments in r0-r3 and LR at a return address outside
// memory, and stops there; the board's time goes on by its cycles. Whoever
// measures a handler adds the exception entry and return
// (sim::emu::kExceptionEntryCycles, kExceptionReturnCycles).
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/emulated_core.h"

namespace sim {
class Chip;
}

namespace chipimage {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using CallResult = sim::emu::CallResult;

class ChipImage {
 public:
  static constexpr uint32_t kFlashBase = sim::emu::ChipImage::kFlashBase;
  static constexpr uint32_t kRamBase = sim::emu::EmulatedCore::kRamBase;
  static constexpr uint32_t kRamSize = sim::emu::EmulatedCore::kRamSize;

  // Loads the image; peripheral accesses go to `chip`. Throws Fault when the
  // file is not an ARM ELF image that fits the chip's memories.
  ChipImage(const std::string& elfPath, sim::Chip& chip);

  // Address of a symbol by its linkage name or its demangled name
  // ("GetValueFromStr(char const*)", "(anonymous namespace)::secTick");
  // throws Fault for an unknown name.
  uint32_t symbol(const std::string& name) const;
  bool hasSymbol(const std::string& name) const;

  // Runs the function at `address` with up to four arguments; throws Fault
  // on an emulation fault (unmapped access, undefined instruction) and when
  // it has not returned after `maxInstructions`.
  CallResult call(uint32_t address, const std::vector<uint32_t>& args = {}, uint64_t maxInstructions = 2000000);
  CallResult call(const std::string& function, const std::vector<uint32_t>& args = {},
                  uint64_t maxInstructions = 2000000) {
    return call(symbol(function), args, maxInstructions);
  }

  // Emulated memory: RAM read and written, flash read.
  void write(uint32_t address, const void* data, size_t size);
  void read(uint32_t address, void* data, size_t size) const;
  uint32_t read32(uint32_t address) const;
  uint16_t read16(uint32_t address) const;
  uint8_t read8(uint32_t address) const;
  void write32(uint32_t address, uint32_t value) { write(address, &value, 4); }
  void write16(uint32_t address, uint16_t value) { write(address, &value, 2); }
  void write8(uint32_t address, uint8_t value) { write(address, &value, 1); }

  // RAM that no firmware object uses and the stack of a call does not reach
  // (the top of RAM above the call's stack): for arguments such as strings.
  uint32_t scratch() const { return kRamBase + kRamSize - kScratchSize; }
  static constexpr uint32_t kScratchSize = 512u;

 private:
  sim::Chip& chip_;
  std::unique_ptr<sim::emu::EmulatedCore> core_;

  const sim::emu::ChipImage& image() const { return core_->image(); }
};

}  // namespace chipimage
