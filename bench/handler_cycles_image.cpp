// The chip image's functions called on the emulated core (see handler_cycles_image.h).
#include "handler_cycles_image.h"

#include <cstdio>
#include <cstring>

#include "mcu/chip.h"
#include "mcu/flash_memory.h"

namespace chipimage {

namespace {

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

ChipImage::ChipImage(const std::string& elfPath, sim::Chip& chip) : chip_(chip) {
  sim::emu::ChipImage image;
  std::string error;
  if (!image.load(elfPath, &error)) throw Fault(error);
  if (!image.hasSymbols()) throw Fault(elfPath + ": no symbol table");
  chip_.flashMemory().loadImage(image.flash());
  // Taken before the next line moves the image into the core; the flash copy above has to precede
  // the move for the same reason.
  const std::vector<sim::emu::RamBlock> ram = image.ramAtStart();
  core_ = std::make_unique<sim::emu::EmulatedCore>(chip_, std::move(image));
  for (const sim::emu::RamBlock& b : ram) {
    // The core's RAM is filled through writeRam, which refuses a block outside it; the refusal
    // ends construction with a Fault naming the address.
    if (!core_->writeRam(b.address, b.bytes.data(), b.bytes.size())) {
      throw Fault(elfPath + ": a segment at " + Hex(b.address) + " lies outside RAM");
    }
  }
}

bool ChipImage::hasSymbol(const std::string& name) const { return image().symbol(name) != nullptr; }

uint32_t ChipImage::symbol(const std::string& name) const {
  const sim::emu::ImageSymbol* s = image().symbol(name);
  if (s == nullptr) throw Fault("chip image has no symbol " + name);
  return s->address;
}

// Only RAM can be written here: a flash or peripheral address ends in a Fault.
void ChipImage::write(uint32_t address, const void* data, size_t size) {
  if (!core_->writeRam(address, data, size)) throw Fault("memory write outside RAM at " + Hex(address));
}

// RAM is tried first, then the flash contents of the loaded image, not the chip's flash model. A
// peripheral address matches neither and throws.
void ChipImage::read(uint32_t address, void* data, size_t size) const {
  if (core_->readRam(address, data, size)) return;
  const std::vector<uint8_t>& flash = image().flash();
  const uint32_t offset = address - kFlashBase;
  // An address below kFlashBase wraps to a large offset and fails the first test. Comparing size
  // with the bytes left avoids an overflowing sum: with 0x100 bytes of flash, 4 bytes at offset
  // 0xFE are refused, as only 2 remain.
  if (offset < flash.size() && size <= flash.size() - offset) {
    std::memcpy(data, flash.data() + offset, size);
    return;
  }
  throw Fault("memory read outside RAM and the image at " + Hex(address));
}

// The bytes are copied unchanged, so the value is right on a little-endian host, matching the
// image's byte order.
uint32_t ChipImage::read32(uint32_t address) const {
  uint32_t v = 0;
  read(address, &v, 4);
  return v;
}
uint16_t ChipImage::read16(uint32_t address) const {
  uint16_t v = 0;
  read(address, &v, 2);
  return v;
}
uint8_t ChipImage::read8(uint32_t address) const {
  uint8_t v = 0;
  read(address, &v, 1);
  return v;
}

CallResult ChipImage::call(uint32_t address, const std::vector<uint32_t>& args, uint64_t maxInstructions) {
  // The stack below the scratch area, 8-byte aligned as at an exception entry.
  try {
    // The stack grows down from here, so strings placed at scratch() and above survive the call.
    return core_->call(address, args, scratch() & ~7u, maxInstructions);
  } catch (const std::runtime_error& e) {
    throw Fault(e.what());
  }
}

}  // namespace chipimage
