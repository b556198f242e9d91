// Host reset and reboot control: the supervisor resetting the host (reboot
// request, kernel watchdog expiry) with the capture of its debug state, the
// reaction to the host resetting itself (falling edge on PC6, pin interrupt
// line 6), and the bookkeeping every host reboot restarts.
//
// The reaction runs in the pin interrupt and uses the EEPROM bus and the
// clock read like the main loop does. It keeps apart from the main loop's bus
// work by waiting: an edge that comes while a main-loop bus sequence is in
// progress (or before the main loop has made a pass since the last
// reaction) holds the host in reset at once (PC7 low), and the rest of the
// reaction is raised again on line 6 by software when the bus is free: at
// the end of the main loop's bus sequence (the hook InitHostReset registers
// with core/BusSequence) or at the next main-loop pass. Only line 6 waits;
// the 1 Hz pulse on line 4 is served as it comes.
#pragma once
#include <stdint.h>

constexpr uint8_t kResetCauseHostReboot = 0x24;    // requested, or announced before the host reset itself
constexpr uint8_t kResetCauseHostOwnReset = 0x63;  // the host reset itself without an announced reason
constexpr uint32_t kHostLeaveResetWaitMs = 1500u;  // longest wait for PC6 to rise

// 1 while DoCpuReset runs: the host's reset edge is the sequence's own.
extern volatile uint8_t HostResetBySupervisor;
// 1 while an edge waits for the bus (the host is held in reset meanwhile).
extern volatile uint8_t HostResetPending;
// 1 once the main loop has made a pass since the last reaction.
extern volatile uint8_t HostResetLoopPassed;

// Start-up: the end of every main-loop bus sequence serves a waiting reaction.
void InitHostReset(void);

void KernelRebootRequest(void);
void DoCpuReset(void);
void SaveState_and_Reboot(void);

// Line 6 of the pin interrupt: the host has entered reset on its own.
void HostResetEdge(void);
// For the line-6 reaction, at interrupt level: true when it must wait
// (marked pending; raised again later), false when it may run now.
bool HostResetWaitsForBus(void);
// Main loop, outside any bus sequence: raise a waiting reaction again.
void ServeHeldHostReset(void);
// Called at the start of every main-loop pass.
void HostResetMainLoopPass(void);
// Uptime in minutes as the event log takes it (7 bits): 127 from 128 on.
uint8_t UptimeForLog(void);
