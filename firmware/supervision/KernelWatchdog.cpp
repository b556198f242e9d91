#include "KernelWatchdog.h"

#include "HostReset.h"
#include "core/Timers.h"
#include "hal.h"
#include "hostif/I2C.h"
#include "store/EELogLayout.h"
#include "store/I2CBB.h"

namespace {

// The tick decrements the countdown: every store from the main loop is made
// with interrupts masked.
void SetKernelTimer(int32_t ms) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  MainWatchDogKernelTimer = ms;
  __set_PRIMASK(primask);
}

void StoreSetting(uint8_t address, uint8_t value) { (void)WriteI2CEE(kEepromBus, kEepromDevice, address, 1u, value); }

}  // namespace

void SetNewMainTimeOutTime(uint8_t apply) {
  if (apply == 0u) {
    uint16_t mode = 0, timeOut = 0;
    const bool modeRead = ReadI2CEE(kEepromBus, kEepromDevice, EeWatchdogMode, 1u, &mode) == 0u;
    const bool timeOutRead = ReadI2CEE(kEepromBus, kEepromDevice, EeKernelTimeOut, 1u, &timeOut) == 0u;
    if (modeRead && timeOutRead &&
        !EEWatchdogSettingsAllowed(static_cast<uint8_t>(mode), static_cast<uint8_t>(timeOut))) {
      // A pair the store never holds whole: a power cut between the two
      // writes (mode 1 with time-out 0 would reset the host at every
      // progress write once running). The watchdog stays off, so nothing
      // resets the host; the store is left as it is until the host sets a
      // time-out again.
      mode = kWatchdogOff;
      timeOut = 0u;
    }
    if (modeRead) MainWatchDogActive = static_cast<uint8_t>(mode);
    if (MainWatchDogActive == kWatchdogRunning) SetKernelTimer(kBootAllowanceMs);
    if (timeOutRead) {
      MainWatchDogKernelTimeOut = static_cast<int32_t>(timeOut & 0xFFu) * 1000;
      SetVirtualEEPromData(RegKernelTimeOut, timeOut & 0xFFu);
    }
    MainBootState = kBootStateBooting;
    return;
  }
  uint8_t s = GetVirtualEEPromData(RegKernelTimeOut);
  if (s == 0u) {
    StoreSetting(EeWatchdogMode, kWatchdogOff);
    StoreSetting(EeKernelTimeOut, 0u);
    MainWatchDogActive = kWatchdogOff;
    SetKernelTimer(kTimerStopped);
    return;
  }
  if (s < kSmallestTimeOutS) s = kSmallestTimeOutS;
  StoreSetting(EeWatchdogMode, kWatchdogArmed);
  StoreSetting(EeKernelTimeOut, s);
  if (MainWatchDogActive == kWatchdogOff) MainWatchDogActive = kWatchdogArmed;
  MainWatchDogKernelTimeOut = static_cast<int32_t>(s) * 1000;
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  if (MainWatchDogKernelTimer != kTimerStopped) MainWatchDogKernelTimer = MainWatchDogKernelTimeOut;
  __set_PRIMASK(primask);
}

void KernelBootProgressTrigger(void) {
  const uint8_t v = GetVirtualEEPromData(RegBootProgress);
  uint8_t m = MainWatchDogActive;
  if ((v & 0x80u) != 0u) {
    if (m == kWatchdogKernelStarted) {
      StoreSetting(EeWatchdogMode, kWatchdogRunning);
      MainWatchDogActive = kWatchdogRunning;
      m = kWatchdogRunning;
    }
    MainBootState = kBootStateComplete;
  } else if (m == kWatchdogArmed) {
    MainWatchDogActive = kWatchdogKernelStarted;
    return;
  }
  if (m == kWatchdogRunning) SetKernelTimer(MainWatchDogKernelTimeOut);
}

void DoKernelReboot(void) {
  SetKernelTimer(kTimerStopped);
  SetVirtualEEPromData(RegResetCause,
                       MainBootState == kBootStateBooting ? kResetCauseHungInBoot : kResetCauseHungAfterBoot);
  const uint8_t v = GetVirtualEEPromData(RegBootProgress);
  if ((v & 0x80u) == 0u) {
    CreateLogEntry(kLogKernelWatchdogInBoot, v);
  } else {
    CreateLogEntry(kLogKernelWatchdog, UptimeForLog());
  }
  DoCpuReset();
  SetNewMainTimeOutTime(0);
  SetVirtualEEPromData(RegBootProgress, 0u);
}
