// The external EEPROM (256 bytes, 0xA0 on bit-banged bus 1): its address map
// and default image, the event log (a ring of 40 five-byte entries stamped
// with the time of day), the two-copy over-temperature time, the header check
// that decides whether the store is formatted, and the hex dump.
#pragma once
#include <stdint.h>

#include "RestartReason.h"
#include "monitoring/RealTimeClock.h"

// ---- address map
constexpr uint8_t EeVersionMajor = 0x00;    // SW_Ver_No of the formatting firmware
constexpr uint8_t EeVersionMinor = 0x01;    // SW_Ver_Idx
constexpr uint8_t EeWatchdogMode = 0x02;    // host watchdog mode: 0 off, 1 armed, 3 running
constexpr uint8_t EeKernelTimeOut = 0x03;   // kernel watchdog time-out in seconds
constexpr uint8_t EeLogIndex = 0x04;        // slot of the next log entry
constexpr uint8_t EeOverTempSelect = 0x05;  // 0: copy A is current, else copy B
constexpr uint8_t EeOverTempTimeA = 0x06;   // minutes, 16-bit big-endian
constexpr uint8_t EeOverTempTimeB = 0x08;
constexpr uint8_t EeLogArea = 0x10;  // slot n at EeLogArea + 5 * n
// EeRestartReason, the last byte: store/RestartReason.

constexpr uint16_t kEeSize = 256u;
constexpr uint8_t kEeHeaderSize = 16u;
constexpr uint8_t kLogSlots = 40u;
constexpr uint8_t kLogEntrySize = 5u;
constexpr uint8_t kLogHourEmpty = 31u;  // hour field of an erased slot
constexpr uint16_t kOverTempTimeLimit = 64999u;

// Event codes of the log (the value meanings are listed where they are logged).
constexpr uint16_t kLogStart = 1;            // value: kStart... below
constexpr uint16_t kLogHostReboot = 2;       // reason given by the host
constexpr uint16_t kLogHostResetInBoot = 3;  // boot-progress byte
constexpr uint16_t kLogKernelWatchdogInBoot = 4;
constexpr uint16_t kLogHostReset = 5;  // host up-time in minutes
constexpr uint16_t kLogKernelWatchdog = 6;
constexpr uint16_t kLogOverTemp = 7;     // 1 start, 0 end of the episode
constexpr uint16_t kLogFanFault = 8;     // fan speed in tens of RPM
constexpr uint16_t kLogSupervisor = 31;  // value: kSupervisor... below, or the restart reason 61-63
// Values of a start entry (kLogStart): 2-4 come from the hot-swap controller's boot information.
constexpr uint16_t kStartPowerOn = 1;         // power-on or a fault restart
constexpr uint16_t kStartServiceReset = 5;    // after the serial "SetReset"
constexpr uint16_t kStartHostPowerCycle = 6;  // after a power cycle the host asked for
// Values of a supervisor entry (kLogSupervisor) besides the restart reasons 61-63.
constexpr uint16_t kSupervisorWatchdogReset = 1;  // the independent watchdog restarted the controller
constexpr uint16_t kLogFreeFirst = 32;            // free entries of the serial "SetLogEntry"
constexpr uint16_t kLogFreeLast = 63;
constexpr uint16_t kLogFreeValueMax = 127;

// Set by the first log readout: every later entry is also announced on the serial line.
extern volatile uint8_t EntriesAlreadyReaded;

// ---- entry format: a 32-bit little-endian word (second, minute, hour, day,
// month, code from bit 0 up) and a byte with the 7-bit value and an even
// parity bit over all 40 bits.
struct LogEntryFields {
  uint8_t second, minute, hour, day, month, code, value;
};
// `time` is a copy of TimeData (indexed by kTime...).
void EncodeLogEntry(const uint8_t time[kTimeFields], uint16_t code, uint16_t value, uint8_t entry[kLogEntrySize]);
LogEntryFields DecodeLogEntry(const uint8_t entry[kLogEntrySize]);

// The stored watchdog settings the layout allows: a time-out of 20 to 255 s,
// or 0 with the watchdog off (modes 1 to 3 are on; other values act as off).
// The two bytes are written one after the other, so a power cut between the
// writes can leave any other pair (mode 1 with time-out 0 after switching on).
constexpr uint8_t kEeSmallestKernelTimeOut = 20u;
constexpr bool EEWatchdogSettingsAllowed(uint8_t mode, uint8_t timeOut) {
  return timeOut == 0u ? (mode == 0u || mode > 3u) : timeOut >= kEeSmallestKernelTimeOut;
}

// The image a formatted store starts from.
void BuildDefaultEEImage(uint8_t image[kEeSize]);
// The header test: true when the first 16 bytes show a formatted store.
bool EEHeaderValid(const uint8_t header[kEeHeaderSize]);

// ---- operations
void CreateLogEntry(uint16_t code, uint16_t value);
void DoLogEntry(uint32_t code, uint32_t value);  // serial "SetLogEntry"
void SendEntryContent(void);                     // serial "ShowLogEntries"
uint8_t CheckLogEEPromEmpty(uint8_t force);      // 1 left alone (valid, or unreadable), 0 formatted
void DumpLogEEprom(void);                        // serial "DumpI2CEEProm"
void DumpI2CEEPromContent(const uint8_t* data, uint16_t count);
uint8_t WriteOverTempTimer(uint16_t minutes);  // 0, or non-zero on a missing acknowledge
uint8_t SendOverTempTime(void);                // serial "GetOverTempTime"; 0, or non-zero on a failed read
