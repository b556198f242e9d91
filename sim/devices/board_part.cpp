/*
 * Finds the maker of each board row's part by type name, and gives makers the helpers to place a
 * part: pin lookup, bus attachment, register text and block register writes. PartType constructors
 * fill one shared table that Make() reads, so a type must be registered before a row naming it is
 * built. Parts behind a pin interface pass presence and recorded checks through to it.
 */
#include "board_part.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "bus/i2c_bus.h"
#include "bus/i2c_pin_interface.h"
#include "mcu/chip.h"

namespace sim {

namespace {
// Being local to a function, the map is constructed on the first call, so registration works
// whatever order the sources' static initialisers run in.
std::map<std::string, PartMaker>& Makers() {
  static std::map<std::string, PartMaker> makers;  // filled by static initialisers
  return makers;
}
}  // namespace

PartType::PartType(std::string type, PartMaker make) {
  if (!Makers().emplace(type, std::move(make)).second) throw std::logic_error("part type registered twice: " + type);
}

std::unique_ptr<BoardPart> PartType::Make(const PartSite& site) {
  const auto it = Makers().find(site.row.type);
  if (it == Makers().end())
    throw std::logic_error(std::string("no part type ") + site.row.type + " for " + site.row.role);
  return it->second(site);
}

PinId PartSite::pin(size_t i) const {
  // A null entry counts as no pin; the index is tested first so the array is not read past its
  // end.
  if (i >= sizeof row.pins / sizeof row.pins[0] || row.pins[i] == nullptr) {
    throw std::logic_error(std::string(row.role) + ": no pin " + std::to_string(i) + " in its row");
  }
  return PinFor(row.pins[i]);
}

GpioPort& PartSite::port(size_t i) const { return chip.port(pin(i).port); }

I2cPinInterface* PartSite::attach(I2cTarget& target, const std::string& name) const {
  if (pinBus != nullptr) return &pinBus->attach(row.address8, target, name);
  if (i2cBus == nullptr) throw std::logic_error(std::string(row.role) + ": on no bus to attach to");
  i2cBus->attach(row.address8, target);
  return nullptr;
}

std::string BoardPart::ByteTable(const std::function<uint8_t(int)>& byteAt, int count) {
  std::string out = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  char b[16];
  for (int row = 0; row < count; row += 16) {
    std::snprintf(b, sizeof b, "%02x: ", row);
    out += b;
    for (int i = row; i < row + 16 && i < count; ++i) {
      std::snprintf(b, sizeof b, "%02x ", byteAt(i));
      out += b;
    }
    out.pop_back();
    out += "\n";
  }
  return out;
}

bool BoardPart::SetBytes(uint8_t reg, const std::vector<uint8_t>& bytes, int count,
                         const std::function<void(uint8_t, uint8_t)>& set) {
  // Tested before the first set(), so a block that does not fit changes nothing. With count 256,
  // 16 bytes from 0xF0 fit (240 + 16 = 256) and 17 do not.
  if (reg + bytes.size() > static_cast<size_t>(count)) return false;
  for (size_t i = 0; i < bytes.size(); ++i) set(static_cast<uint8_t>(reg + i), bytes[i]);
  return true;
}

bool PinBusPart::present() const { return pins_ == nullptr || pins_->present(); }

void PinBusPart::setPresent(bool present) {
  if (pins_ != nullptr) pins_->setPresent(present);
}

std::vector<std::string> PinBusPart::violations() const {
  return pins_ != nullptr ? pins_->violations() : std::vector<std::string>{};
}

}  // namespace sim
