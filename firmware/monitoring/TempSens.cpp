#include "TempSens.h"

#include <stdio.h>
#include <string.h>

#include "SensorBus.h"
#include "core/Tick.h"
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

int16_t ConvertAnalogueTemperature(uint8_t high, uint8_t low) {
  const uint32_t n = (static_cast<uint32_t>(high & 0x3Fu) << 8) | low;
  const float u = static_cast<float>(static_cast<double>(n) * 0.30518);  // millivolts
  const float d = 500.0f - u;
  const double t = (static_cast<double>(d) / 2.2 + 75.0) * 10.0;
  // Every 14-bit reading gives -19703 to 3022, so the value fits 16 bits.
  return static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(t)));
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
  TempFanReadTimer = 1000;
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
