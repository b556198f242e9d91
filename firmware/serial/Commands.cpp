#include "Commands.h"

#include <stdio.h>

#include "HotSwap.h"
#include "Protocol.h"
#include "SecureKey.h"
#include "Uart.h"
#include "core/IWDG.h"
#include "core/PWM.h"
#include "core/Timers.h"
#include "core/Version.h"
#include "monitoring/FanCtrl.h"
#include "monitoring/PowerSens.h"
#include "monitoring/TempSens.h"
#include "store/EELogLayout.h"
#include "supervision/SPIBB.h"

namespace {
// Report period of a command: seconds x 1000 in 32 bits, -1 (stopped) for 0.
int32_t PeriodMs(uint32_t seconds) {
  if (seconds == 0u) return kTimerStopped;
  return static_cast<int32_t>(seconds * 1000u);
}

void StartTemperatureReport(uint32_t seconds, uint8_t version) {
  if (seconds != 0u) InitTempSens();
  const int32_t period = PeriodMs(seconds);
  TempSendTimerCycTime = period;
  TempSendVersion = version;
  TempSendTimer = period;
}
}  // namespace

void SendDebugMsg(uint32_t periodSeconds) {
  char buffer[20];
  (void)SendStrToRs232("DBG:");
  snprintf(buffer, sizeof buffer, " URXInit=%u", static_cast<unsigned>(UartRxReInitCnt));
  (void)SendStrToRs232(buffer);
  snprintf(buffer, sizeof buffer, " URXErr=%u", static_cast<unsigned>(UartRxErrHdlCnt));
  (void)SendStrToRs232(buffer);
  (void)SendStrToRs232("\n");
  const int32_t period = PeriodMs(periodSeconds);
  DebugSendTimerCycTime = period;
  DebugSendTimer = period;
}

void RunCommand(int id, uint32_t value1, uint32_t value2) {
  switch (id) {
    case ActGetSwVer: SendAction2Str("SwVer", SW_Version); break;
    case ActGetResetKey: SendSecureKey(1u); break;
    case ActSetReset: SetReset(value1); break;
    case ActGetProgramKey: SendSecureKey(0u); break;
    case ActSetProgram: DoFlashProg(value1); break;
    case ActSetHotSwapVal:
    case ActHotSwapP: ProgHotSwap(); break;
    case ActGetHotSwapVal:
    case ActHotSwapR: ReadHotSwap(); break;
    case ActHotSwapE: ReadHotSwapMap(); break;
    case ActGetDebugState: DisplayDebugStatus(); break;
    case ActGetTemperature: StartTemperatureReport(value1, 0u); break;
    case ActGetTemperature2: StartTemperatureReport(value1, 2u); break;
    case ActSetTemperature:
      TemperatureSensor[kTestTemperatureIndex] = static_cast<int16_t>(value1);
      (void)SendStrToRs232("Ack\n");
      break;
    case ActGetPowerSense: {
      if (value1 != 0u) (void)InitPowerSensors_QM7305();
      const int32_t period = PeriodMs(value1);
      VoltageReadTimerCycTime = period;
      VoltageReadTimer = period;
      break;
    }
    case ActSetRGBLeds:
      BlinkColor = value1;
      BackupColor = value1;
      break;
    case ActGetFanRPM: {
      const int32_t period = PeriodMs(value1);
      FanRpmSendTimerCycTime = period;
      FanRprmReadTimer = period;
      break;
    }
    case ActSetLogEntry: DoLogEntry(value1, value2); break;
    case ActShowLogEntries: SendEntryContent(); break;
    case ActGetOverTempTime: (void)SendOverTempTime(); break;
    case ActDumpI2CEEProm: DumpLogEEprom(); break;
    case ActSetFanSpeed: SetFanSpeed(value1, 1u); break;
    case ActT:  // recognised, does nothing
      break;
    case ActGetDebugMsg: SendDebugMsg(value1); break;
    default: break;
  }
}

void HandleTelegrams(void) {
  SerialLine line;
  if (!TakeSerialLine(&line)) return;
  char* tokens[kMaxTokens];
  const int count = splitString(line.Text, tokens, kMaxTokens);
  if (count == 0) {
    ReleaseSerialLine(&line);
    return;
  }
  const int id = GetAction(tokens[0]);
  if (id < 0) {
    ReleaseSerialLine(&line);
    return;
  }
  // More than kMaxTokens tokens (count -1): the command runs with both values 0.
  uint32_t value1 = 0u;
  uint32_t value2 = 0u;
  if (count >= 2) {
    value1 = GetValueFromStr(tokens[1]);
    if (count >= 3) value2 = GetValueFromStr(tokens[2]);
  }
  RunCommand(id, value1, value2);
  ReleaseSerialLine(&line);
}
