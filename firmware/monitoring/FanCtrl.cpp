#include "FanCtrl.h"

#include <stdio.h>

#include "SensorBus.h"
#include "TempSens.h"
#include "core/PWM.h"
#include "core/Timers.h"
#include "hal.h"
#include "serial/Uart.h"
#include "store/EELogLayout.h"

const int16_t TEMP_YELLOW[10] = {800, 1000, 1000, 950, 800, 1000, 1000, 1000, 650, 950};
const int16_t TEMP_RED[10] = {850, 1250, 1250, 1000, 850, 1250, 1250, 1250, 700, 1000};

volatile uint8_t TemperatureState = kTemperatureNormal;
volatile uint8_t FanSpeed = 255u;
volatile int32_t FanTachoValue = 0;
volatile uint8_t FanRpmFaultEnable = 1u;

namespace {

constexpr uint8_t kRegTemperature = 0x00;
constexpr uint8_t kRegStatus = 0x33;
constexpr uint8_t kStatusNotReady = 0x80;
constexpr uint8_t kRegTachoLow = 0x46;
constexpr uint8_t kRegTachoHigh = 0x47;
constexpr uint8_t kRegDuty = 0x4C;
constexpr uint8_t kDutyFull = 0xFF;
constexpr uint8_t kDutyMin = 20;
constexpr int kReadyPolls = 100;
constexpr uint32_t kTachoFactor = 5400000u;  // RPM = factor / count
constexpr uint16_t kTachoNoSignal = 0xFFFFu;
constexpr int32_t kFanFaultRpm = 799;

struct RegValue {
  uint8_t reg;
  uint8_t value;
};
const RegValue kSetup[] = {{0x4A, 0x20}, {0x03, 0x06}, {0x19, 0x7F}, {0x45, 0x10}, {0x4D, 0x08}, {kRegDuty, kDutyFull}};

void WriteReg(uint8_t reg, uint8_t value) {
  (void)SensorRegWrite(kFanCtrlDevice, reg, &value, 1u, kSensorWriteTimeoutMs);
}

HAL_StatusTypeDef ReadReg(uint8_t reg, uint8_t* value) {
  return SensorRegRead(kFanCtrlDevice, reg, value, 1u, kSensorReadTimeoutMs);
}

void LogFanFault(uint16_t value) {
  CreateLogEntry(kLogFanFault, value);
  FanRpmFaultEnable = 0u;
}

}  // namespace

void InitFanCtrl(void) {
  SensorSetupBegin();
  for (int k = 0; k < kReadyPolls; ++k) {
    uint8_t status = kStatusNotReady;  // a failed read counts as not ready
    if (SensorSetupRegRead(kFanCtrlDevice, kRegStatus, &status, 1u, kSensorReadTimeoutMs) != HAL_OK) {
      status = kStatusNotReady;
    }
    if ((status & kStatusNotReady) == 0u) break;
    if (SensorSetupBusHeld) break;  // nothing to wait for on a held bus
    HAL_Delay(1);
  }
  for (const RegValue& w : kSetup) {
    uint8_t value = w.value;
    (void)SensorSetupRegWrite(kFanCtrlDevice, w.reg, &value, 1u, kSensorWriteTimeoutMs);
  }
}

void SetFanSpeed(uint32_t duty, uint8_t reply) {
  if (TemperatureState == kTemperatureOver) {
    WriteReg(kRegDuty, kDutyFull);
    if (reply) (void)SendStrToRs232("NoAck\n");
    return;
  }
  if (duty >= kDutyMin && duty <= 255u) {
    FanSpeed = static_cast<uint8_t>(duty);
    WriteReg(kRegDuty, static_cast<uint8_t>(duty));
    if (reply) (void)SendStrToRs232("Ack\n");
    return;
  }
  if (reply) (void)SendStrToRs232("NoAck\n");
}

int16_t ReadFanCtrlTemp(void) {
  uint8_t value = 0;
  if (ReadReg(kRegTemperature, &value) != HAL_OK) return kNoTemperature;
  return static_cast<int16_t>(static_cast<int8_t>(value) * 10);
}

void GetFanCtrlTacho(void) {
  uint8_t low = 0, high = 0;
  if (ReadReg(kRegTachoLow, &low) != HAL_OK) {
    low = 0;
  } else if (ReadReg(kRegTachoHigh, &high) != HAL_OK) {
    // Half a count is no speed (the low byte alone reads as a very fast
    // fan): a failed read of either byte counts as 0 RPM.
    low = 0;
    high = 0;
  }
  const uint16_t count = static_cast<uint16_t>((high << 8) | low);
  if (count == kTachoNoSignal) {
    FanTachoValue = -1;
    if (FanRpmFaultEnable) LogFanFault(0);
    return;
  }
  const int32_t rpm = count == 0u ? 0 : static_cast<int32_t>(kTachoFactor / count);
  FanTachoValue = rpm;
  if (FanRpmFaultEnable && rpm <= kFanFaultRpm) LogFanFault(static_cast<uint16_t>(rpm / 10));
}

void ReadTempFanSens(void) {
  ReadTempSens();
  TemperatureSensor[kFanCtrlTemperatureIndex] = ReadFanCtrlTemp();

  bool red = false, yellow = false;
  for (int k = 0; k < kTemperatureSensorCount; ++k) {
    const int16_t t = TemperatureSensor[k];
    if (t > TEMP_RED[k]) {
      red = true;
      break;
    }
    if (t > TEMP_YELLOW[k]) yellow = true;
  }
  if (red) {
    BlinkColor = kColorRed;
    if (TemperatureState != kTemperatureOver) {
      if (NormalTempTimerActive == 0u) CreateLogEntry(kLogOverTemp, 1);  // a new episode
      TemperatureState = kTemperatureOver;
      SetFanSpeed(FanSpeed, 0);  // full duty in this state
      NormalTempTimerActive = 0u;
      __disable_irq();  // the tick counts the minutes by read-modify-write
      NormalTempTimer = 0;
      __enable_irq();
      OvertempTimerActive = 1u;
    }
  } else if (yellow) {
    BlinkColor = kColorYellow;
  } else {
    BlinkColor = BackupColor;
    if (TemperatureState != kTemperatureNormal) {
      TemperatureState = kTemperatureNormal;
      SetFanSpeed(FanSpeed, 0);  // the last accepted duty again
      OvertempTimerActive = 0u;
      __disable_irq();
      NormalTempTimer = 0;
      __enable_irq();
      NormalTempTimerActive = 1u;
    }
  }
  GetFanCtrlTacho();
  TempFanReadTimer = kTempFanReadPeriodMs;
}

void SendFanCtrlTacho(void) {
  char buffer[100];
  if (FanTachoValue == -1) {
    snprintf(buffer, sizeof buffer, "%s X\n", "FanRPM");
  } else {
    snprintf(buffer, sizeof buffer, "%s %lu\n", "FanRPM", static_cast<unsigned long>(FanTachoValue));
  }
  (void)SendStrToRs232(buffer);
  FanRprmReadTimer = FanRpmSendTimerCycTime;
}
