/*
 * Collects the two data bytes of a register write, compares the finished value with the expected
 * configuration and stores it, and hands registers out byte by byte on reads. dataBytes_ counts
 * the data bytes since beginTransaction(); it tells the high byte from the low one and shows
 * endTransaction() a write that stopped halfway.
 */
#include "power_monitor.h"

#include <cstdio>

namespace sim {

namespace {
constexpr uint16_t kPowerOnConfig = 0x4127;
struct ConfigValue {
  uint8_t reg;
  uint16_t value;
};
constexpr ConfigValue kConfig[] = {{0x00, 0x44DF}, {0x05, 0x0400}, {0x06, 0x0000}, {0x07, 0x0000}};
std::string NameFor(uint8_t address8) {
  char b[32];
  std::snprintf(b, sizeof b, "power monitor 0x%02X", address8);
  return b;
}
}  // namespace

PowerMonitor::PowerMonitor(Scheduler& scheduler, uint8_t address8) : SensorDevice(scheduler, NameFor(address8)) {
  powerOnReset();
  regs_[1] = 200;  // a rail under load: readings until the scenario sets its own
  regs_[3] = 480;
}

// Registers 1 to 4 are left alone here, so readings set by a scenario outlast the reset.
void PowerMonitor::powerOnReset() {
  regs_[0] = kPowerOnConfig;
  regs_[5] = regs_[6] = regs_[7] = 0;
  pointer_ = 0;
}

void PowerMonitor::beginTransaction(bool read) {
  dataBytes_ = 0;
  writing_ = !read;
}

bool PowerMonitor::writeData(uint8_t byte) {
  ++dataBytes_;
  if (dataBytes_ == 1) {
    high_ = byte;
    return true;
  }
  if (dataBytes_ == 2) {
    const uint8_t reg = pointer_;
    const uint16_t value = static_cast<uint16_t>((high_ << 8) | byte);
    bool expected = false;
    // Register and value must match in the same row: 0x0400 is expected in 0x05 but not in 0x06.
    for (const ConfigValue& c : kConfig) expected |= c.reg == reg && c.value == value;
    recordWrite(reg, value, expected);
    if (reg < 8) regs_[reg] = value;
    return true;
  }
  log_.record("more than two data bytes in one write");
  return false;
}

uint8_t PowerMonitor::readData() {
  const uint16_t v = regs_[pointer_ & 7u];
  // Even counts give the high byte and odd ones the low: 0x44DF goes out as 0x44, then 0xDF.
  const bool high = (dataBytes_++ % 2) == 0;
  return high ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v & 0xFFu);
}

void PowerMonitor::endTransaction() {
  if (writing_ && dataBytes_ == 1) log_.record("write cut short after the high byte");
}

std::string PowerMonitor::dump() const {
  std::string out;
  char b[48];
  for (int r = 0; r < 8; ++r) {
    std::snprintf(b, sizeof b, "%02x: 0x%04X\n", r, regs_[r]);
    out += b;
  }
  return out;
}

bool PowerMonitor::setRegisters(uint8_t reg, const std::vector<uint8_t>& bytes) {
  // Four bytes at register 6 fill 6 and 7 (6 + 2 = 8); six bytes there would reach 9, so they are
  // refused and nothing changes.
  if (bytes.size() % 2 != 0 || reg + bytes.size() / 2 > 8) return false;
  for (size_t i = 0; i < bytes.size(); i += 2)
    regs_[reg + i / 2] = static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]);
  return true;
}

namespace {
const PartType kPowerMonitorType("power-monitor", SensorPartMaker<PowerMonitor>());
}  // namespace

}  // namespace sim
