// Host trigger processing: the requests the host raised through the register
// window (bits of EETriggerData), carried out by the main loop in a fixed
// order, and the service commands of RegServiceCommand. One of them runs
// the whole start-up set-up again (core/main_wdg), so this module sits with
// the start-up and the main loop above every subsystem.
#pragma once
#include <stdint.h>

constexpr uint8_t kServiceSnapshot = 0x10;
constexpr uint8_t kServiceDump = 0x11;
constexpr uint8_t kServiceSerialReInit = 0x80;
constexpr uint8_t kServiceReInit = 0x81;
constexpr uint8_t kServiceReset = 0x82;
constexpr uint8_t kServiceWatchdogTest = 0x83;
constexpr uint8_t kWatchdogControlOff = 0x80;
constexpr uint8_t kWatchdogControlReload = 0x81;

// Main-loop step: every raised trigger, in the order of its bit.
void HandleTrigger(void);
// Service command 0x11: "I2C-UART-DEBUG" and the sixteen counters.
void SendDiagnosticDump(void);
