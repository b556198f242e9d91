// Restart-reason byte of the external store: written just before a
// commanded or failed restart, evaluated and cleared by the next start.
#pragma once
#include <stdint.h>

constexpr uint8_t EeRestartReason = 0xFF;  // its address in the store

// RAM copy of the byte as the first start found it (low 8 bits; 0 when the
// read failed), kept for the whole run for the diagnostics.
extern uint16_t EEDebugInfo;

constexpr uint8_t kRestartNone = 0;
constexpr uint8_t kRestartClockSetup = 2;
constexpr uint8_t kRestartTickSetup = 3;
constexpr uint8_t kRestartLedTimerSetup = 4;
constexpr uint8_t kRestartSerialSetup = 5;
constexpr uint8_t kRestartSerialReceiver = 6;
constexpr uint8_t kRestartServiceReset = 59;
constexpr uint8_t kRestartHostPowerCycle = 60;
constexpr uint8_t kRestartBootloader = 61;
constexpr uint8_t kRestartHostReset = 62;
constexpr uint8_t kRestartHostWatchdogTest = 63;

// Stores the code in the restart-reason byte; the result is not examined.
void StoreRestartReason(uint8_t code);
// The same for a set-up that failed its ladder: at the first start the clock
// tree and the serial port come up before the store's bus, so the bus is set
// up here first.
void StoreSetupFailureReason(uint8_t code);
