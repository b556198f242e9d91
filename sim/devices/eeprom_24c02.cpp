#include "eeprom_24c02.h"

#include "board.h"

namespace sim {

Eeprom24c02::Eeprom24c02(Scheduler& scheduler)
    : PinBusPart("EEPROM 0xA0"), sched_(scheduler), violations_(scheduler, name()), mem_(blankImage()) {}

Eeprom24c02::Image Eeprom24c02::blankImage() {
  Image image;
  image.fill(0xFF);
  return image;
}

void Eeprom24c02::setContents(const Image& image) {
  mem_ = image;
  persist();
}

void Eeprom24c02::setByte(uint8_t address, uint8_t value) {
  mem_[address] = value;
  persist();
}

bool Eeprom24c02::inWriteCycle() const { return sched_.now() < busyUntil_; }

bool Eeprom24c02::onAddress(bool read, bool repeatedStart) {
  if (sched_.now() < busyUntil_) {
    violations_.record("addressed during its write cycle");
    return false;  // busy: no acknowledge, as the part does
  }
  pending_.clear();
  expectWordAddress_ = !read;
  return true;
}

bool Eeprom24c02::onWrite(uint8_t byte) {
  if (expectWordAddress_) {
    expectWordAddress_ = false;
    counter_ = byte;
    pageStart_ = byte;
    return true;
  }
  // Page buffer: beyond eight bytes the earliest are overwritten, as on the part.
  if (pending_.size() == kPage) pending_.erase(pending_.begin());
  pending_.push_back(byte);
  return true;
}

uint8_t Eeprom24c02::onRead() {
  const uint8_t value = mem_[counter_];
  counter_ = static_cast<uint8_t>(counter_ + 1u);
  return value;
}

void Eeprom24c02::onAbandoned() { pending_.clear(); }

uint8_t Eeprom24c02::undefinedValue(uint8_t before, uint8_t intended) {
  // Partly programmed cells: a value that is neither the old nor the new one.
  for (;;) {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 17;
    noise_ ^= noise_ << 5;
    const uint8_t v = static_cast<uint8_t>(noise_ >> 11);
    if (v != before && v != intended) return v;
  }
}

void Eeprom24c02::onStop() {
  if (pending_.empty()) return;
  // Page write: the address rolls over inside its 8-byte page.
  const uint8_t base = static_cast<uint8_t>(pageStart_ & ~(kPage - 1));
  uint8_t offset = static_cast<uint8_t>(pageStart_ & (kPage - 1));
  bool powerLost = false;
  for (uint8_t byte : pending_) {
    const uint8_t address = static_cast<uint8_t>(base | offset);
    if (powerLossAt_ == 0) {
      mem_[address] = undefinedValue(mem_[address], byte);
      powerLost = true;
      powerLossAt_ = -1;
      break;
    }
    if (powerLossAt_ > 0) --powerLossAt_;
    mem_[address] = byte;
    ++bytesWritten_;
    offset = static_cast<uint8_t>((offset + 1u) & (kPage - 1));
  }
  counter_ = static_cast<uint8_t>(base | offset);
  pending_.clear();
  busyUntil_ = sched_.now() + kWriteCycle;
  persist();
  if (powerLost && onPowerLoss) {
    // The supply drops during the write cycle, a moment after the STOP.
    sched_.after(kWriteCycle / 2, [this] { onPowerLoss(); });
  }
}

void Eeprom24c02::persist() {
  if (onContentsChanged) onContentsChanged(mem_);
}

std::string Eeprom24c02::dump() const {
  return ByteTable([this](int i) { return mem_[i]; }, kSize);
}

bool Eeprom24c02::setRegisters(uint8_t address, const std::vector<uint8_t>& bytes) {
  return SetBytes(address, bytes, kSize, [this](uint8_t a, uint8_t v) { setByte(a, v); });
}

std::vector<std::string> Eeprom24c02::violations() const {
  std::vector<std::string> all = PinBusPart::violations();
  all.insert(all.end(), violations_.lines().begin(), violations_.lines().end());
  return all;
}

namespace {
// Kept through chip resets and power loss; a power loss it injects cycles
// the board's power.
const PartType kEepromType("eeprom-24c02", [](const PartSite& site) {
  auto part = std::make_unique<Eeprom24c02>(site.scheduler);
  Board& board = site.board;
  part->onPowerLoss = [&board] { board.powerCycleFromDevice(10 * kMilli); };
  part->connect(*site.attach(*part, part->name()));
  return part;
});
}  // namespace

}  // namespace sim
