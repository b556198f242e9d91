#include "TempSens.h"

#include <stdio.h>
#include <string.h>

#include "SensorBus.h"
#include "core/Timers.h"
#include "serial/Uart.h"

volatile int16_t TemperatureSensor[kTemperatureSensorCount] = {};
volatile uint8_t TempSendVersion = 0;

namespace {

constexpr uint8_t kMonitorRegisters = 16u;

struct MonitorSetup {
  uint8_t device;
  uint8_t config;  // written to registers 1 and 2
  int firstSlot;
};
const MonitorSetup kMonitors[2] = {{kTempMonitorA, 0x18u, 0}, {kTempMonitorB, 0x1Fu, 4}};

void ReadMonitor(const MonitorSetup& m) {
  uint8_t regs[kMonitorRegisters];
  memset(regs, 0, sizeof regs);
  if (SensorRegRead(m.device, 0u, regs, kMonitorRegisters, kSensorReadTimeoutMs) != HAL_OK) {
    for (int k = 0; k < 4; ++k) TemperatureSensor[m.firstSlot + k] = kNoTemperature;
    return;
  }
  TemperatureSensor[m.firstSlot + 0] = ConvertDirectTemperature(regs[4], regs[5]);
  TemperatureSensor[m.firstSlot + 1] = ConvertAnalogueTemperature(regs[6], regs[7]);
  TemperatureSensor[m.firstSlot + 2] = ConvertAnalogueTemperature(regs[8], regs[9]);
  TemperatureSensor[m.firstSlot + 3] = ConvertDirectTemperature(regs[10], regs[11]);
}

}  // namespace

int16_t ConvertDirectTemperature(uint8_t high, uint8_t low) {
  const uint32_t n = (static_cast<uint32_t>(high & 0x1Fu) << 8) | low;
  return static_cast<int16_t>((5u * n) >> 3);
}

// t = ((500 - 0.30518 n) / 2.2 + 75) x 10 = (66,500,000 - 30,518 n) / 22,000
// tenths, truncated toward zero, in whole numbers. The board's values were
// first worked out with the millivolts and the result rounded to single
// precision; for six readings the exact value lies so close to a whole tenth
// (within 1/2000) that those roundings put it on the other side, and those
// readings keep the value the board has always given.
namespace {
struct AnalogueReading {
  uint16_t n;
  int16_t tenths;
};
const AnalogueReading kRoundedAcross[] = {{2861, -946},    {4000, -2525},   {9305, -9885},
                                          {11583, -13045}, {12722, -14625}, {13861, -16205}};
}  // namespace

int16_t ConvertAnalogueTemperature(uint8_t high, uint8_t low) {
  const int32_t n = static_cast<int32_t>((static_cast<uint32_t>(high & 0x3Fu) << 8) | low);
  for (const AnalogueReading& r : kRoundedAcross) {
    if (r.n == n) return r.tenths;
  }
  // Every 14-bit reading gives -19703 to 3022, so the value fits 16 bits.
  return static_cast<int16_t>((66500000 - 30518 * n) / 22000);
}

void InitTempSens(void) {
  SensorSetupBegin();
  for (const MonitorSetup& m : kMonitors) {
    uint8_t config = m.config;
    (void)SensorSetupRegWrite(m.device, 1u, &config, 1u, kSensorWriteTimeoutMs);
    config = m.config;
    (void)SensorSetupRegWrite(m.device, 2u, &config, 1u, kSensorWriteTimeoutMs);
    uint8_t discard[kMonitorRegisters];
    (void)SensorSetupRegRead(m.device, 0u, discard, kMonitorRegisters, kSensorReadTimeoutMs);
  }
  TempFanReadTimer = kTempFanReadPeriodMs;
  for (int k = 0; k < kTemperatureSensorCount; ++k) TemperatureSensor[k] = kNoTemperature;
}

void ReadTempSens(void) {
  for (const MonitorSetup& m : kMonitors) ReadMonitor(m);
}

void SendTempSens(void) {
  const bool extended = TempSendVersion == 2u;
  (void)SendStrToRs232(extended ? "Temperature2" : "Temperature");
  const int slots = extended ? 9 : 8;
  for (int k = 0; k < slots; ++k) {
    const int16_t v = TemperatureSensor[k];
    if (v == kNoTemperature) {
      (void)SendStrToRs232(" X");
      continue;
    }
    char buffer[10];
    const int n = snprintf(buffer, sizeof buffer, " %d", static_cast<int>(v));
    if (n > 0) (void)SendToRs232Host(buffer, static_cast<uint16_t>(n));
  }
  (void)SendStrToRs232("\n");
  TempSendTimer = TempSendTimerCycTime;
}
