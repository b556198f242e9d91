#include "temp_monitor.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {
constexpr uint8_t kRegisters = 16;
constexpr double kMillivoltsPerCount = 0.30518;
std::string NameFor(const char* part, uint8_t address8) {
  char b[48];
  std::snprintf(b, sizeof b, "%s 0x%02X", part, address8);
  return b;
}
}  // namespace

TempMonitor::TempMonitor(Scheduler& scheduler, uint8_t address8, uint8_t expectedConfig)
    : SensorDevice(scheduler, NameFor("temperature monitor", address8)), expectedConfig_(expectedConfig) {}

std::array<uint8_t, 2> TempMonitor::directBytes(double celsius) {
  long n = std::lround(celsius * 16.0);
  if (n > 8191) n = 8191;
  if (n < 0) n = 0;  // an unsigned format: below 0 degrees it reads 0
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
}

std::array<uint8_t, 2> TempMonitor::analogueBytes(double celsius) {
  const double millivolts = 500.0 - 2.2 * (celsius - 75.0);
  long n = std::lround(millivolts / kMillivoltsPerCount);
  if (n < 0) n = 0;
  if (n > 16383) n = 16383;
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
}

void TempMonitor::setTemperature(int channel, double celsius) {
  celsius_[channel - 1] = celsius;
  const uint8_t first = static_cast<uint8_t>(4 + 2 * (channel - 1));
  dropChosen(first);
  dropChosen(static_cast<uint8_t>(first + 1));
}

uint8_t TempMonitor::registerValue(uint8_t reg) const {
  reg &= 0x0Fu;
  return chosenOr(reg, ownValue(reg));
}

uint8_t TempMonitor::ownValue(uint8_t reg) const {
  switch (reg) {
    case 1: return config_[0];
    case 2: return config_[1];
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11: {
      const int channel = (reg - 4) / 2 + 1;
      const auto bytes =
          directChannel(channel) ? directBytes(celsius_[channel - 1]) : analogueBytes(celsius_[channel - 1]);
      return bytes[(reg - 4) % 2];
    }
    default: return 0x00;
  }
}

bool TempMonitor::writeData(uint8_t byte) {
  const uint8_t reg = static_cast<uint8_t>(pointer_ & 0x0Fu);
  recordWrite(reg, byte, (reg == 1 || reg == 2) && byte == expectedConfig_);
  if (reg == 1) config_[0] = byte;
  if (reg == 2) config_[1] = byte;
  pointer_ = static_cast<uint8_t>((reg + 1u) % kRegisters);
  return true;
}

uint8_t TempMonitor::readData() {
  const uint8_t reg = static_cast<uint8_t>(pointer_ & 0x0Fu);
  pointer_ = static_cast<uint8_t>((reg + 1u) % kRegisters);
  return registerValue(reg);
}

std::string TempMonitor::dump() const {
  std::string out = ByteTable([this](int i) { return registerValue(static_cast<uint8_t>(i)); }, kRegisters);
  char b[64];
  for (int c = 1; c <= 4; ++c) {
    std::snprintf(b, sizeof b, "channel %d (%s): %.2f C\n", c, directChannel(c) ? "direct" : "analogue",
                  celsius_[c - 1]);
    out += b;
  }
  return out;
}

void TempMonitor::powerOnReset() {
  config_[0] = config_[1] = 0;
  pointer_ = 0;
}

namespace {
const PartType kTempMonitorType("temp-monitor", [](const PartSite& site) {
  auto part = std::make_unique<TempMonitor>(site.scheduler, site.row.address8, site.row.setting);
  part->attachTo(site);
  return part;
});
}  // namespace

}  // namespace sim
