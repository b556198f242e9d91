// The chip image's own machine code on an emulated Cortex-M0 core
// (libunicorn), for counting the cycles of its handlers and calling its
// functions from a test: flash and RAM loaded from build/chip/supervisor.elf
// as the start-up code leaves them (.data copied, .bss zero), every
// peripheral and core-peripheral access routed to the board's register
// models (sim::Chip::busRead / busWrite), each executed instruction charged
// with the Cortex-M0 cycle table at the flash wait states in force.
//
// The core takes no exceptions here: a call sets up the stack, enters the
// function with its arguments in r0-r3 and LR at a trapped return address,
// and stops there. Whoever measures a handler adds the exception entry and
// return (sim::emu::kExceptionEntryCycles, kExceptionReturnCycles).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

namespace sim {
class Chip;
}

namespace chipimage {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CallResult {
  uint32_t r0 = 0;
  uint64_t cycles = 0;        // core cycles of the instructions executed
  uint64_t cyclesNoWait = 0;  // the same without flash wait states
  uint64_t instructions = 0;  // instructions executed
};

class ChipImage {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000u;
  static constexpr uint32_t kFlashSize = 64u * 1024u;
  static constexpr uint32_t kRamBase = 0x20000000u;
  static constexpr uint32_t kRamSize = 8u * 1024u;

  // Loads the image; peripheral accesses go to `chip`. Throws Fault when the
  // file is not an ARM ELF image that fits the chip's memories.
  ChipImage(const std::string& elfPath, sim::Chip& chip);
  ~ChipImage();
  ChipImage(const ChipImage&) = delete;
  ChipImage& operator=(const ChipImage&) = delete;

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

  // Emulated memory (flash or RAM).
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

  // Peripheral accesses whose width the register models do not take
  // (byte or halfword writes), counted.
  uint64_t narrowWrites() const { return narrowWrites_; }

 private:
  struct Pending {
    bool valid = false;
    uint32_t address = 0, size = 0;
    uint16_t first = 0, second = 0;
    bool flashData = false;
  };
  uc_engine* uc_ = nullptr;
  sim::Chip& chip_;
  std::vector<uint8_t> flash_;  // the image, for decoding without a round trip
  std::map<std::string, uint32_t> symbols_;
  uint64_t narrowWrites_ = 0;
  // per call
  Pending pending_;
  uint64_t cycles_ = 0, cyclesNoWait_ = 0, instructions_ = 0;
  unsigned waitStates_ = 0;
  std::string faultText_;  // set by a hook that stopped the core

  void load(const std::string& elfPath);
  void finish(uint32_t nextPc);
  static void onCode(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  static void onFlashRead(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* self);
  static uint64_t onPeripheralRead(uc_engine* uc, uint64_t offset, unsigned size, void* window);
  static void onPeripheralWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* window);
  struct Window {
    ChipImage* image;
    uint32_t base;
  };
  std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace chipimage
