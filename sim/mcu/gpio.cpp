#include "gpio.h"

#include "chip.h"
#include "exti.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14,
                   kBsrr = 0x18, kAfrl = 0x20, kAfrh = 0x24, kBrr = 0x28;  // LCKR (0x1C): not modelled
int PortIndex(char name) { return name == 'F' ? 5 : name - 'A'; }

// The pins whose field of `width` bits differs between two register values
// (fields of pin `first` upwards).
uint32_t PinsChanged(uint32_t before, uint32_t after, int width, int first) {
  uint32_t pins = 0;
  for (uint32_t diff = before ^ after; diff != 0u; diff &= diff - 1u) {
    pins |= 1u << (first + __builtin_ctz(diff) / width);
  }
  return pins;
}
}  // namespace

GpioPort::GpioPort(Chip& chip, char name, uint32_t clockEnableBit)
    : chip_(chip), name_(name), clockBit_(clockEnableBit) {
  reset();
}

void GpioPort::reset() {
  // Port A comes out of reset with the debug pins PA13/PA14 in AF mode.
  moder_ = name_ == 'A' ? 0x28000000u : 0u;
  otyper_ = 0;
  ospeedr_ = name_ == 'A' ? 0x0C000000u : 0u;
  pupdr_ = name_ == 'A' ? 0x24000000u : 0u;
  odr_ = 0;
  afr_[0] = afr_[1] = 0;
  for (auto& d : altDrive_) d = Drive::None;
  resolve(0xFFFFu);
}

bool GpioPort::clocked() const { return chip_.rcc().ahbEnabled(clockBit_); }

Drive GpioPort::chipDrive(int pin) const {
  const uint32_t mode = (moder_ >> (pin * 2)) & 3u;
  const bool openDrain = (otyper_ >> pin) & 1u;
  if (mode == 1u) {
    const bool high = (odr_ >> pin) & 1u;
    if (high) return openDrain ? Drive::None : Drive::High;
    return Drive::Low;
  }
  if (mode == 2u) {
    const uint32_t selected = (afr_[pin / 8] >> ((pin & 7) * 4)) & 0xFu;
    if (altFunction_[pin] >= 0 && selected != static_cast<uint32_t>(altFunction_[pin])) return Drive::None;
    const Drive d = altDrive_[pin];
    if (openDrain && d == Drive::High) return Drive::None;
    return d;
  }
  return Drive::None;
}

bool GpioPort::resolvePin(int pin, Drive own) const {
  const bool low = own == Drive::Low || ((devicesLow_ >> pin) & 1u);
  const bool high = own == Drive::High || ((devicesHigh_ >> pin) & 1u);
  if (low) return false;
  if (high) return true;
  const uint32_t pull = (pupdr_ >> (pin * 2)) & 3u;
  if (pull == 1u || ((boardPullUps_ >> pin) & 1u)) return true;
  if (pull == 2u) return false;
  return (levels_ >> pin) & 1u;  // floating: keeps its charge
}

void GpioPort::resolve(uint32_t pins) {
  for (; pins != 0u; pins &= pins - 1u) {
    const int pin = __builtin_ctz(pins);
    // A driver fight: the chip drives high while a device pulls low, or the reverse.
    const Drive own = chipDrive(pin);
    if (own != Drive::None && ((devicesLow_ | devicesHigh_) >> pin) & 1u) {
      for (const auto& d : devices_) {
        if (d.pin != pin || d.drive == Drive::None || d.drive == own) continue;
        conflicts_.push_back(std::string("P") + name_ + std::to_string(pin) + ": chip drives " +
                             (own == Drive::High ? "high" : "low") + " against " + d.who);
      }
    }
    const bool level = resolvePin(pin, own);
    const bool old = (levels_ >> pin) & 1u;
    if (level == old) continue;
    if (level) levels_ |= 1u << pin;
    else levels_ &= ~(1u << pin);
    if (recording_[pin]) history_[pin].emplace_back(chip_.now(), level);
    chip_.exti().pinChanged(PortIndex(name_), pin, level);
    for (auto& l : listeners_[pin]) l(level);
  }
}

uint32_t GpioPort::read(uint32_t offset) {
  if (!clocked()) {
    chip_.reportViolation(std::string("GPIO") + name_ + " read without its clock");
    return 0u;
  }
  switch (offset) {
    case kModer: return moder_;
    case kOtyper: return otyper_;
    case kOspeedr: return ospeedr_;
    case kPupdr: return pupdr_;
    case kIdr: return levels_;
    case kOdr: return odr_;
    case kAfrl: return afr_[0];
    case kAfrh: return afr_[1];
    default: return 0u;
  }
}

void GpioPort::write(uint32_t offset, uint32_t value) {
  if (!clocked()) {
    chip_.reportViolation(std::string("GPIO") + name_ + " written without its clock");
    return;
  }
  // Only the pins whose settings changed can change their line.
  uint32_t changed = 0;
  const auto set = [&changed](uint32_t& reg, uint32_t v, int width, int first) {
    changed = PinsChanged(reg, v, width, first);
    reg = v;
  };
  switch (offset) {
    case kModer: set(moder_, value, 2, 0); break;
    case kOtyper: set(otyper_, value & 0xFFFFu, 1, 0); break;
    case kOspeedr: ospeedr_ = value; break;
    case kPupdr: set(pupdr_, value, 2, 0); break;
    case kOdr: set(odr_, value & 0xFFFFu, 1, 0); break;
    case kBsrr: set(odr_, (odr_ & ~(value >> 16)) | (value & 0xFFFFu), 1, 0); break;  // set wins over reset
    case kBrr: set(odr_, odr_ & ~(value & 0xFFFFu), 1, 0); break;
    case kAfrl: set(afr_[0], value, 4, 0); break;
    case kAfrh: set(afr_[1], value, 4, 8); break;
    default: return;
  }
  if (changed != 0u) resolve(changed);
}

int GpioPort::addDevice(int pin, const std::string& who) {
  devices_.push_back({pin, who, Drive::None});
  return static_cast<int>(devices_.size()) - 1;
}

void GpioPort::deviceDrive(int handle, Drive drive) {
  auto& d = devices_.at(static_cast<size_t>(handle));
  if (d.drive == drive) return;
  d.drive = drive;
  // What the devices on the pin do together.
  const uint32_t bit = 1u << d.pin;
  devicesLow_ &= ~bit;
  devicesHigh_ &= ~bit;
  for (const auto& other : devices_) {
    if (other.pin != d.pin) continue;
    if (other.drive == Drive::Low) devicesLow_ |= bit;
    if (other.drive == Drive::High) devicesHigh_ |= bit;
  }
  resolve(bit);
}

void GpioPort::setBoardPullUp(int pin, bool on) {
  if (on) boardPullUps_ |= 1u << pin;
  else boardPullUps_ &= ~(1u << pin);
  resolve(1u << pin);
}

void GpioPort::setAlternateDrive(int pin, Drive drive, int function) {
  // Nothing changed on a line no device drives: it keeps its level (a
  // driven one is looked at again, for a driver fight).
  if (altDrive_[pin] == drive && altFunction_[pin] == function && (((devicesLow_ | devicesHigh_) >> pin) & 1u) == 0u) {
    return;
  }
  altDrive_[pin] = drive;
  altFunction_[pin] = function;
  resolve(1u << pin);
}

void GpioPort::addListener(int pin, Listener listener) { listeners_[pin].push_back(std::move(listener)); }

void GpioPort::recordHistory(int pin, bool on) {
  recording_[pin] = on;
  if (on && history_[pin].empty()) history_[pin].emplace_back(chip_.now(), level(pin));
}

}  // namespace sim
