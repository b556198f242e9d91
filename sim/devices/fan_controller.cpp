/*
 * Simulates a fan controller's registers together with the speed of its fan. Bus bytes go through
 * an advancing register pointer, and reads prefer a chosen raw value over the one computed from
 * the fan. The speed is not stepped over time: it is worked out on demand from the last settled
 * point, so settleNow() has to run before duty, full speed, lag or stall changes.
 */
#include "fan_controller.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {
constexpr uint8_t kRegTemperature = 0x00, kRegStatus = 0x33, kRegTachoLow = 0x46, kRegTachoHigh = 0x47, kRegDuty = 0x4C;
constexpr double kTachoFactor = 5400000.0;
struct SetupValue {
  uint8_t reg, value;
};
constexpr SetupValue kSetup[] = {{0x4A, 0x20}, {0x03, 0x06}, {0x19, 0x7F}, {0x45, 0x10}, {0x4D, 0x08}};
std::string NameFor(uint8_t address8) {
  char b[32];
  std::snprintf(b, sizeof b, "fan controller 0x%02X", address8);
  return b;
}
}  // namespace

FanController::FanController(Scheduler& scheduler, uint8_t address8) : SensorDevice(scheduler, NameFor(address8)) {
  powerOnReset();
}

// Restarts the registers, pointer, start-up timer and fan motion, while temperature, full speed,
// lag, start-up time and stall stay as set. The fan begins at 0 RPM with its duty at full.
void FanController::powerOnReset() {
  for (auto& r : regs_) r = 0;
  regs_[kRegDuty] = 0xFF;
  poweredAt_ = sched_.now();
  rpmAt_ = 0.0;
  rpmTime_ = sched_.now();
  pointer_ = 0;
}

bool FanController::ready() const { return startup_ != kNever && sched_.now() - poweredAt_ >= startup_; }

double FanController::targetRpm() const { return stalled_ ? 0.0 : fullSpeed_ * regs_[kRegDuty] / 255.0; }

double FanController::rpm() const {
  const double dt = static_cast<double>(sched_.now() - rpmTime_);
  const double target = targetRpm();
  if (lag_ == 0) return target;
  // Exponential approach: from 0 towards 6000 RPM with a 2 s lag, the speed after 2 s is 6000 x (1
  // - 1/e), about 3793.
  return target + (rpmAt_ - target) * std::exp(-dt / static_cast<double>(lag_));
}

void FanController::settleNow() {
  // rpm() still needs the old rpmTime_, so the speed is stored before the time.
  rpmAt_ = rpm();
  rpmTime_ = sched_.now();
}

uint16_t FanController::tachoCount() const {
  const double r = rpm();
  // The limit is about 82.4 RPM, where the count reaches 0xFFFE. Returning here also keeps a speed
  // of 0 out of the division.
  if (stalled_ || r < kTachoFactor / 65534.0) return 0xFFFFu;  // no pulses within the count's range
  const long count = std::lround(kTachoFactor / r);
  return static_cast<uint16_t>(count > 0xFFFE ? 0xFFFE : count);
}

void FanController::setTemperature(int celsius) {
  celsius_ = celsius < -128 ? -128 : (celsius > 127 ? 127 : celsius);
  dropChosen(kRegTemperature);
}

void FanController::setFullSpeed(double rpm) {
  settleNow();
  fullSpeed_ = rpm < 0 ? 0 : rpm;
}

void FanController::setLag(Nanos timeConstant) {
  settleNow();
  lag_ = timeConstant;
}

void FanController::setStartupTime(Nanos t) { startup_ = t; }

void FanController::setStalled(bool stalled) {
  settleNow();
  stalled_ = stalled;
  if (stalled) rpmAt_ = 0.0;  // a blocked rotor stops at once
  dropChosen(kRegTachoLow);
  dropChosen(kRegTachoHigh);
}

uint8_t FanController::registerValue(uint8_t reg) const { return chosenOr(reg, ownValue(reg)); }

uint8_t FanController::ownValue(uint8_t reg) const {
  switch (reg) {
    case kRegTemperature: return static_cast<uint8_t>(static_cast<int8_t>(celsius_));
    case kRegStatus: return static_cast<uint8_t>(regs_[kRegStatus] | (ready() ? 0x00 : 0x80));
    case kRegTachoLow: return static_cast<uint8_t>(tachoCount() & 0xFFu);
    case kRegTachoHigh: return static_cast<uint8_t>(tachoCount() >> 8);
    default: return regs_[reg];
  }
}

bool FanController::writeData(uint8_t byte) {
  const uint8_t reg = pointer_;
  bool expected = reg == kRegDuty;
  for (const SetupValue& s : kSetup) expected |= s.reg == reg && s.value == byte;
  recordWrite(reg, byte, expected);
  // Settled while regs_ still holds the old duty; otherwise the new duty would apply back to the
  // last settled time.
  if (reg == kRegDuty) settleNow();
  if (reg != kRegStatus && reg != kRegTachoLow && reg != kRegTachoHigh && reg != kRegTemperature) regs_[reg] = byte;
  pointer_ = static_cast<uint8_t>(reg + 1u);
  return true;
}

uint8_t FanController::readData() {
  const uint8_t reg = pointer_;
  pointer_ = static_cast<uint8_t>(reg + 1u);
  if (reg == kRegTachoLow) {
    latchedHigh_ = registerValue(kRegTachoHigh);  // the pair reads consistently
    return registerValue(kRegTachoLow);
  }
  // The high byte dates from the read of 0x46. If the count fell from 0x0400 to 0x03FF between the
  // two reads, a live high byte would make the pair 0x0300.
  if (reg == kRegTachoHigh && !hasChosen(kRegTachoHigh)) return latchedHigh_;
  return registerValue(reg);
}

std::string FanController::dump() const {
  // Goes through registerValue() rather than readData(), so a dump moves neither the pointer nor
  // the latched tacho byte.
  std::string out = ByteTable([this](int i) { return registerValue(static_cast<uint8_t>(i)); }, 0x50);
  char b[96];
  std::snprintf(b, sizeof b, "fan: %.0f RPM (full speed %.0f, lag %.1f s)%s, %s, %d C\n", rpm(), fullSpeed_,
                static_cast<double>(lag_) / kSecond, stalled_ ? ", stalled" : "", ready() ? "ready" : "not ready",
                celsius_);
  out += b;
  return out;
}

namespace {
const PartType kFanControllerType("fan-controller", SensorPartMaker<FanController>());
}  // namespace

}  // namespace sim
