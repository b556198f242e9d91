#include "RealTimeClock.h"

#include <string.h>

#include "core/BusSequence.h"
#include "hal_i2c.h"
#include "hostif/I2C.h"
#include "serial/Uart.h"

volatile uint8_t TimeData[kTimeFields] = {0, 0, 0, 0, 0, 0};

namespace {
constexpr uint8_t kClockReadAttempts = 3;
constexpr uint32_t kClockReadTimeoutMs = 1000;
constexpr uint32_t kClockRetryWaitMs = 5;
// A host transfer on I2C1 (the host is its other master) may be under way:
// taking the peripheral over as master then would cut it off. Wait for the
// bus to be free, as long as a host may hold a transfer (SMBus clock-low
// time-out). False: the host's transfer goes on.
constexpr uint32_t kHostTransferWaitMs = 25;
bool WaitForHostTransferEnd() {
  const uint32_t start = HAL_GetTick();
  while ((hi2c_Bus_D.Instance->ISR & I2C_ISR_BUSY) != 0u) {
    if (HAL_GetTick() - start >= kHostTransferWaitMs) return false;
  }
  return true;
}

// Up to three attempts. A time-out means the bus is held (SDA low, a START
// that cannot go out, a clock held low): the next attempts would wait as
// long again for nothing, and two reads of 3 s at start-up outlast the
// independent watchdog, so a time-out ends the read.
HAL_StatusTypeDef ReadClockRegisters(uint8_t* raw) {
  HAL_StatusTypeDef status = HAL_ERROR;
  for (uint8_t attempt = 0; attempt < kClockReadAttempts; ++attempt) {
    status = HAL_I2C_Mem_Read(&hi2c_Bus_D, kRtcDevice, kRtcFirstRegister, I2C_MEMADD_SIZE_8BIT, raw, kRtcRegisterCount,
                              kClockReadTimeoutMs);
    if (status == HAL_OK || status == HAL_TIMEOUT) break;
    HAL_Delay(kClockRetryWaitMs);
  }
  return status;
}
}  // namespace

uint8_t DecodeClockByte(uint8_t bcd) { return static_cast<uint8_t>((bcd >> 4) * 10u + (bcd & 0x0Fu)); }

void ReadSystemClock(void) {
  uint8_t raw[kRtcRegisterCount];
  memset(raw, 0, sizeof raw);
  // I2C1 leaves the host for the read; the host-reset interrupt, which logs
  // with a clock read of its own, waits until the bus is a slave again.
  BeginBusSequence();
  HAL_StatusTypeDef status = HAL_BUSY;
  // A host transfer that outlasts the wait keeps the bus: the peripheral
  // stays the host's slave (re-initialising it would forget the transfer,
  // and the master's START would collide with it) and this read fails.
  if (WaitForHostTransferEnd()) {
    (void)I2CMasterSetup(&hi2c_Bus_D);
    status = ReadClockRegisters(raw);
    I2CSlaveSetup(&hi2c_Bus_D);
  }
  EndBusSequence();
  if (status != HAL_OK) {
    SendStrToRs232("rtc-error\n");
    return;
  }
  TimeData[kTimeSecond] = DecodeClockByte(raw[0]);
  TimeData[kTimeMinute] = DecodeClockByte(raw[1]);
  TimeData[kTimeHour] = DecodeClockByte(raw[2]);
  TimeData[kTimeDay] = DecodeClockByte(raw[4]);  // raw[3], the weekday, is not used
  TimeData[kTimeMonth] = DecodeClockByte(raw[5]);
  TimeData[kTimeYear] = DecodeClockByte(raw[6]);
}

void HandleClock(uint8_t seconds) {
  const uint8_t second = static_cast<uint8_t>(TimeData[kTimeSecond] + seconds);
  if (second <= 59u) {
    TimeData[kTimeSecond] = second;
    return;
  }
  TimeData[kTimeSecond] = static_cast<uint8_t>(second - 60u);
  const uint8_t minute = static_cast<uint8_t>(TimeData[kTimeMinute] + 1u);
  if (minute <= 59u) {
    TimeData[kTimeMinute] = minute;
    return;
  }
  TimeData[kTimeMinute] = 0;
  const uint8_t hour = static_cast<uint8_t>(TimeData[kTimeHour] + 1u);
  if (hour <= 23u) {
    TimeData[kTimeHour] = hour;
    return;
  }
  TimeData[kTimeHour] = 0;
  const uint8_t day = static_cast<uint8_t>(TimeData[kTimeDay] + 1u);
  if (day <= 31u) {
    TimeData[kTimeDay] = day;
    return;
  }
  // No calendar: day 0 follows day 31, the month is not wrapped, the year stays.
  TimeData[kTimeDay] = 0;
  TimeData[kTimeMonth] = static_cast<uint8_t>(TimeData[kTimeMonth] + 1u);
}
