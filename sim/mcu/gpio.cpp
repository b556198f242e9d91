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
  realise(lazyPins_);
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
    recordEdge(pin, chip_.now());
    chip_.exti().pinChanged(PortIndex(name_), pin, level);
    if (((hooksArmed_ >> pin) & 1u) != 0u) hooks_[pin](level);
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
    case kIdr: return levelsNow();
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
  // Only the pins whose settings changed can change their line; a lazily
  // driven one among them is driven edge by edge again first.
  uint32_t changed = 0;
  const auto set = [this, &changed](uint32_t& reg, uint32_t v, int width, int first) {
    changed = PinsChanged(reg, v, width, first);
    if ((changed & lazyPins_) != 0u) realise(changed & lazyPins_);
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
  realise(lazyPins_ & (1u << d.pin));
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
  realise(lazyPins_ & (1u << pin));
  if (on) boardPullUps_ |= 1u << pin;
  else boardPullUps_ &= ~(1u << pin);
  resolve(1u << pin);
}

void GpioPort::changeAlternateDrive(int pin, Drive drive, int function) {
  realise(lazyPins_ & (1u << pin));
  altDrive_[pin] = drive;
  altFunction_[pin] = function;
  resolve(1u << pin);
}

void GpioPort::addListener(int pin, Listener listener) {
  realise(lazyPins_ & (1u << pin));
  listeners_[pin].push_back(std::move(listener));
}

void GpioPort::recordHistory(int pin, bool on) {
  realise(lazyPins_ & (1u << pin));
  recording_[pin] = on;
  if (on && history_[pin].empty()) history_[pin].emplace_back(chip_.now(), level(pin));
}

void GpioPort::recordEdge(int pin, Nanos when) {
  if (((edgePins_ >> pin) & 1u) == 0u) return;
  Edges& e = edges_[pin];
  e.at[0] = e.at[1];
  e.at[1] = e.at[2];
  e.at[2] = when;
  if (e.count < 3) ++e.count;
}

void GpioPort::keepEdges(int pin) { edgePins_ |= 1u << pin; }

GpioPort::Edges GpioPort::lastEdges(int pin) const {
  Edges e = edges_[pin];
  // A lazily driven edge that has come but is not made yet.
  if (((lazyPins_ >> pin) & 1u) != 0u && lazyEdgePassed(pin) && lazyLevel(pin) != (((levels_ >> pin) & 1u) != 0u)) {
    e.at[0] = e.at[1];
    e.at[1] = e.at[2];
    e.at[2] = lazy_[pin].when;
    if (e.count < 3) ++e.count;
  }
  return e;
}

void GpioPort::setEdgeHook(int pin, Listener hook) { hooks_[pin] = std::move(hook); }

void GpioPort::armEdgeHook(int pin, bool armed) {
  const uint32_t bit = 1u << pin;
  if (armed) {
    realise(lazyPins_ & bit);
    hooksArmed_ |= bit;
  } else {
    hooksArmed_ &= ~bit;
  }
}

bool GpioPort::watched(int pin) const {
  return !listeners_[pin].empty() || recording_[pin] || ((hooksArmed_ >> pin) & 1u) != 0u ||
         chip_.exti().watches(PortIndex(name_), pin);
}

bool GpioPort::mayDriveLazily(int pin, int function) const {
  const uint32_t bit = 1u << pin;
  if (((moder_ >> (pin * 2)) & 3u) != 2u || (otyper_ & bit) != 0u || altFunction_[pin] != function) return false;
  const uint32_t selected = (afr_[pin / 8] >> ((pin & 7) * 4)) & 0xFu;
  if (function >= 0 && selected != static_cast<uint32_t>(function)) return false;
  return ((devicesLow_ | devicesHigh_) & bit) == 0u && !watched(pin);
}

bool GpioPort::lazyEdgePassed(int pin) const {
  const LazyEdge& l = lazy_[pin];
  return l.due && chip_.scheduler().passed(l.when, l.order);
}

bool GpioPort::lazyLevel(int pin) const {
  if (lazyEdgePassed(pin)) return lazy_[pin].after == Drive::High;
  return ((levels_ >> pin) & 1u) != 0u;
}

uint32_t GpioPort::levelsNow() const {
  uint32_t levels = levels_;
  for (uint32_t pins = lazyPins_; pins != 0u; pins &= pins - 1u) {
    const int pin = __builtin_ctz(pins);
    if (lazyLevel(pin)) levels |= 1u << pin;
    else levels &= ~(1u << pin);
  }
  return levels;
}

void GpioPort::setLevel(int pin, bool level, Nanos when) {
  const uint32_t bit = 1u << pin;
  if (((levels_ & bit) != 0u) == level) return;
  levels_ ^= bit;
  recordEdge(pin, when);
}

void GpioPort::driveLazily(int pin, LazyPinDriver& driver, Drive now, bool edgeDue, Drive after, Nanos when,
                           uint64_t order) {
  altDrive_[pin] = now;
  setLevel(pin, now == Drive::High, chip_.now());
  lazy_[pin] = LazyEdge{&driver, edgeDue, after, when, order};
  lazyPins_ |= 1u << pin;
}

void GpioPort::lazyEdgeMade(int pin) {
  LazyEdge& l = lazy_[pin];
  if (((lazyPins_ >> pin) & 1u) == 0u || !l.due) return;
  l.due = false;
  altDrive_[pin] = l.after;
  setLevel(pin, l.after == Drive::High, l.when);
}

void GpioPort::endLazy(int pin) {
  lazyPins_ &= ~(1u << pin);
  lazy_[pin].due = false;
}

void GpioPort::realise(uint32_t pins) {
  for (pins &= lazyPins_; pins != 0u; pins &= pins - 1u) {
    const int pin = __builtin_ctz(pins);
    lazy_[pin].driver->driveEdgeByEdge(*this, pin);
    if (((lazyPins_ >> pin) & 1u) == 0u) continue;
    // A driver that did not let go: the line keeps what it shows now.
    if (lazyEdgePassed(pin)) lazyEdgeMade(pin);
    endLazy(pin);
  }
}

void GpioPort::watchChanged() {
  uint32_t pins = 0;
  for (uint32_t p = lazyPins_; p != 0u; p &= p - 1u) {
    const int pin = __builtin_ctz(p);
    if (watched(pin)) pins |= 1u << pin;
  }
  realise(pins);
}

}  // namespace sim
