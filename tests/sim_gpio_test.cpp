// The GPIO port's lines: a register write re-resolves only the pins whose
// settings it changed, and the lines must still come out as a full
// resolution would give them (chip driver, devices, pulls, floating pins
// keeping their charge); a driver fight is recorded when it begins, not
// again at every later write to the port.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mcu/chip.h"
#include "mcu/gpio.h"

namespace {

constexpr uint32_t kRccAhbEnr = 0x40021014u;
constexpr uint32_t kGpioC = 0x48000800u;
constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kOdr = 0x14, kBsrr = 0x18, kAfrl = 0x20, kAfrh = 0x24,
                   kBrr = 0x28;

struct PortFixture {
  sim::Scheduler sched;
  sim::Chip chip{sched};
  sim::GpioPort& port = chip.port('C');
  PortFixture() { chip.busWrite(kRccAhbEnr, chip.busRead(kRccAhbEnr) | (1u << 19)); }
};

// The line of each pin worked out from scratch, from what the port shows.
bool ExpectedLevel(sim::GpioPort& port, int pin, const std::vector<sim::Drive>& devices,
                   const std::vector<int>& devicePins, uint32_t boardPullUps, bool before) {
  bool low = port.chipDrive(pin) == sim::Drive::Low, high = port.chipDrive(pin) == sim::Drive::High;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devicePins[i] != pin) continue;
    low |= devices[i] == sim::Drive::Low;
    high |= devices[i] == sim::Drive::High;
  }
  if (low) return false;
  if (high) return true;
  const uint32_t pull = (port.read(kPupdr) >> (pin * 2)) & 3u;
  if (pull == 1u || ((boardPullUps >> pin) & 1u) != 0u) return true;
  if (pull == 2u) return false;
  return before;
}

TEST(GpioPort, WritesChangeExactlyTheLinesAFullResolutionGives) {
  PortFixture f;
  const uint32_t boardPullUps = (1u << 0) | (1u << 11);
  for (int pin : {0, 11}) f.port.setBoardPullUp(pin, true);
  const std::vector<int> devicePins = {0, 1, 1, 6, 12};
  std::vector<int> handles;
  std::vector<sim::Drive> drives(devicePins.size(), sim::Drive::None);
  for (int pin : devicePins) handles.push_back(f.port.addDevice(pin, "device on " + std::to_string(pin)));
  f.port.setAlternateDrive(9, sim::Drive::High, 1);
  int changes[16] = {};
  for (int pin = 0; pin < 16; ++pin) f.port.addListener(pin, [&changes, pin](bool) { ++changes[pin]; });

  std::mt19937 rng(5);
  const uint32_t offsets[] = {kModer, kOtyper, kPupdr, kOdr, kBsrr, kBrr, kAfrl, kAfrh};
  int expectedChanges[16] = {};
  for (int step = 0; step < 3000; ++step) {
    bool before[16];
    for (int pin = 0; pin < 16; ++pin) before[pin] = f.port.level(pin);
    if (rng() % 4 == 0) {
      const size_t d = rng() % handles.size();
      drives[d] = static_cast<sim::Drive>(rng() % 3);
      f.port.deviceDrive(handles[d], drives[d]);
    } else {
      // Few bits flipped at a time, as firmware does.
      const uint32_t offset = offsets[rng() % 8];
      const uint32_t old = f.port.read(offset == kBsrr || offset == kBrr ? kOdr : offset);
      const uint32_t value = offset == kBsrr || offset == kBrr ? rng() : old ^ (1u << (rng() % 32));
      f.chip.busWrite(kGpioC + offset, value);
    }
    for (int pin = 0; pin < 16; ++pin) {
      const bool want = ExpectedLevel(f.port, pin, drives, devicePins, boardPullUps, before[pin]);
      ASSERT_EQ(f.port.level(pin), want) << "step " << step << " pin " << pin;
      if (want != before[pin]) ++expectedChanges[pin];
    }
  }
  for (int pin = 0; pin < 16; ++pin) EXPECT_EQ(changes[pin], expectedChanges[pin]) << "pin " << pin;
}

TEST(GpioPort, AFightIsRecordedWhenItBeginsNotAtEveryLaterWrite) {
  PortFixture f;
  const int device = f.port.addDevice(5, "a part pulling PC5 low");
  f.port.deviceDrive(device, sim::Drive::Low);
  f.chip.busWrite(kGpioC + kModer, 1u << (5 * 2));  // PC5 push-pull output, low
  EXPECT_TRUE(f.port.conflicts().empty());
  f.chip.busWrite(kGpioC + kBsrr, 1u << 5);  // drives high against the part
  ASSERT_EQ(f.port.conflicts().size(), 1u);
  EXPECT_EQ(f.port.conflicts()[0], "PC5: chip drives high against a part pulling PC5 low");
  for (int i = 0; i < 100; ++i) f.chip.busWrite(kGpioC + kOdr, (1u << 5) | ((i & 1u) << 7));  // other pins
  EXPECT_EQ(f.port.conflicts().size(), 1u);
  f.port.deviceDrive(device, sim::Drive::None);
  f.port.deviceDrive(device, sim::Drive::Low);  // a new fight
  EXPECT_EQ(f.port.conflicts().size(), 2u);
  EXPECT_FALSE(f.port.level(5));
}

}  // namespace
