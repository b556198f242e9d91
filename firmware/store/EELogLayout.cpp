#include "EELogLayout.h"

#include <stdio.h>
#include <string.h>

#include "I2CBB.h"
#include "core/Version.h"
#include "serial/Uart.h"

volatile uint8_t EntriesAlreadyReaded = 0;

namespace {

// The whole store, for the header check, the formatting and the hex dump;
// all three run in the main loop only.
uint8_t EEImage[kEeSize];

constexpr uint8_t SlotAddress(uint16_t slot) { return static_cast<uint8_t>(EeLogArea + kLogEntrySize * slot); }

uint8_t ReadEE(uint8_t address, uint8_t length, uint16_t* value) {
  return ReadI2CEE(kEepromBus, kEepromDevice, address, length, value);
}

uint8_t WriteEE(uint8_t address, uint8_t length, uint16_t value) {
  return WriteI2CEE(kEepromBus, kEepromDevice, address, length, value);
}

uint8_t OnesIn(uint32_t v) {
  uint8_t n = 0;
  for (; v != 0u; v &= v - 1u) ++n;
  return n;
}

// Reads the selector and the copy it designates; 0 when both were acknowledged.
uint8_t ReadOverTempTime(uint16_t* select, uint16_t* minutes) {
  uint8_t nack = ReadEE(EeOverTempSelect, 1u, select);
  nack = static_cast<uint8_t>(nack | ReadEE(*select != 0u ? EeOverTempTimeB : EeOverTempTimeA, 2u, minutes));
  return nack;
}

}  // namespace

void EncodeLogEntry(const uint8_t time[kTimeFields], uint16_t code, uint16_t value, uint8_t entry[kLogEntrySize]) {
  const uint32_t word =
      (static_cast<uint32_t>(time[kTimeSecond]) & 0x3Fu) | ((static_cast<uint32_t>(time[kTimeMinute]) & 0x3Fu) << 6) |
      ((static_cast<uint32_t>(time[kTimeHour]) & 0x1Fu) << 12) |
      ((static_cast<uint32_t>(time[kTimeDay]) & 0x1Fu) << 17) |
      ((static_cast<uint32_t>(time[kTimeMonth]) & 0x0Fu) << 22) | ((static_cast<uint32_t>(code) & 0x3Fu) << 26);
  for (uint8_t i = 0; i < 4u; ++i) entry[i] = static_cast<uint8_t>(word >> (8u * i));
  uint8_t last = static_cast<uint8_t>(value & 0x7Fu);
  if ((OnesIn(word) + OnesIn(last)) & 1u) last = static_cast<uint8_t>(last | 0x80u);  // even parity over 40 bits
  entry[4] = last;
}

LogEntryFields DecodeLogEntry(const uint8_t entry[kLogEntrySize]) {
  const uint32_t word = static_cast<uint32_t>(entry[0]) | (static_cast<uint32_t>(entry[1]) << 8) |
                        (static_cast<uint32_t>(entry[2]) << 16) | (static_cast<uint32_t>(entry[3]) << 24);
  LogEntryFields f;
  f.second = static_cast<uint8_t>(word & 0x3Fu);
  f.minute = static_cast<uint8_t>((word >> 6) & 0x3Fu);
  f.hour = static_cast<uint8_t>((word >> 12) & 0x1Fu);
  f.day = static_cast<uint8_t>((word >> 17) & 0x1Fu);
  f.month = static_cast<uint8_t>((word >> 22) & 0x0Fu);
  f.code = static_cast<uint8_t>((word >> 26) & 0x3Fu);
  f.value = static_cast<uint8_t>(entry[4] & 0x7Fu);
  return f;
}

void BuildDefaultEEImage(uint8_t image[kEeSize]) {
  memset(image, 0xFF, kEeSize);
  memset(image, 0x00, kEeHeaderSize);
  image[EeVersionMajor] = SW_Ver_No;
  image[EeVersionMinor] = SW_Ver_Idx;
  image[EeWatchdogMode] = 1u;
  image[EeKernelTimeOut] = 120u;
}

namespace {
// The version bytes alone: stores formatted by version 1.20 or older, or
// without a version, do not count.
bool EEVersionAccepted(const uint8_t header[kEeHeaderSize]) {
  const uint8_t major = header[EeVersionMajor];
  const uint8_t minor = header[EeVersionMinor];
  return major != 0xFFu && minor != 0xFFu && (major >= 2u || minor > 20u);
}
}  // namespace

bool EEHeaderValid(const uint8_t header[kEeHeaderSize]) {
  uint8_t erased = 0;
  for (uint8_t i = 0; i < kEeHeaderSize; ++i) {
    if (header[i] == 0xFFu) ++erased;
  }
  return EEVersionAccepted(header) && erased <= 12u;
}

void CreateLogEntry(uint16_t code, uint16_t value) {
  ReadSystemClock();  // on failure it reports, and the software time stands
  uint8_t time[kTimeFields];
  for (uint8_t i = 0; i < kTimeFields; ++i) time[i] = TimeData[i];
  uint8_t entry[kLogEntrySize];
  EncodeLogEntry(time, code, value, entry);

  // Index, slot and index again as one sequence: a log entry of the pin
  // interrupt goes before or after this one, never between.
  BeginBusSequence();
  uint16_t index = 0;  // a failed read leaves 0: slot 0, index 1
  (void)ReadEE(EeLogIndex, 1u, &index);
  (void)WriteI2CEERange(kEepromBus, kEepromDevice, SlotAddress(index % kLogSlots), kLogEntrySize, entry);
  (void)WriteEE(EeLogIndex, 1u, static_cast<uint16_t>((index + 1u) % kLogSlots));
  EndBusSequence();

  if (EntriesAlreadyReaded) {
    char line[50];
    snprintf(line, sizeof line, "%s %u %u %u %u %u %u %u\n", "LogEntries+", time[kTimeDay], time[kTimeMonth],
             time[kTimeHour], time[kTimeMinute], time[kTimeSecond], static_cast<unsigned>(code),
             static_cast<unsigned>(value));
    SendStrToRs232(line);
  }
}

void DoLogEntry(uint32_t code, uint32_t value) {
  if (code >= kLogFreeFirst && code <= kLogFreeLast && value <= kLogFreeValueMax) {
    SendStrToRs232("Ack\n");
    CreateLogEntry(static_cast<uint16_t>(code), static_cast<uint16_t>(value));
  } else {
    SendStrToRs232("NoAck\n");
  }
}

void SendEntryContent(void) {
  uint16_t index = 0;
  (void)ReadEE(EeLogIndex, 1u, &index);
  SendStrToRs232("LogEntries");
  // A failed slot read leaves the previous slot's bytes (zeros at first).
  uint8_t entry[kLogEntrySize] = {0, 0, 0, 0, 0};
  char separator = ' ';
  for (uint8_t n = 0; n < kLogSlots; ++n) {
    (void)ReadI2CEERange(kEepromBus, kEepromDevice, SlotAddress(index % kLogSlots), kLogEntrySize, entry);
    const LogEntryFields f = DecodeLogEntry(entry);
    if (f.hour != kLogHourEmpty) {
      char item[50];
      snprintf(item, sizeof item, "%c%u %u %u %u %u %u %u", separator, f.day, f.month, f.hour, f.minute, f.second,
               f.code, f.value);
      SendStrToRs232(item);
      separator = ',';
    }
    index = static_cast<uint16_t>(index + 1u);
  }
  EntriesAlreadyReaded = 1u;
  SendStrToRs232("\n");
}

uint8_t CheckLogEEPromEmpty(uint8_t force) {
  if (force != 0u) {
    memset(EEImage, 0xFF, sizeof EEImage);
  } else {
    memset(EEImage, 0x00, sizeof EEImage);
    // A store that cannot be read (its data line held low, no answer) is
    // left as it is: judged by a cleared buffer it would count as blank, and
    // a format that reaches it once the line is free erases a valid store.
    if (ReadI2CEERange(kEepromBus, kEepromDevice, 0x00, kEeSize, EEImage) != 0u) return 1u;
  }
  if (EEHeaderValid(EEImage)) return 1u;

  // The version bytes decide whether the store counts as formatted, so they
  // are written last: a format cut short by a power loss leaves them failing
  // the check and is redone at the next start. Where they would pass already
  // (a requested format, or a header with too many erased bytes), the major
  // byte is erased first. The first byte not acknowledged ends the format.
  static_assert(EeVersionMajor == 0u && EeVersionMinor == 1u && EeWatchdogMode == 2u, "the version opens the store");
  const bool eraseVersionFirst = force != 0u || EEVersionAccepted(EEImage);
  BuildDefaultEEImage(EEImage);
  const uint8_t erased = 0xFFu;
  // One sequence, so that a log entry from the pin interrupt lands in the
  // fresh log instead of being overwritten by it.
  BeginBusSequence();
  uint8_t nack = 0u;
  if (eraseVersionFirst) nack = WriteI2CEERange(kEepromBus, kEepromDevice, EeVersionMajor, 1u, &erased);
  if (nack == 0u)
    nack = WriteI2CEERange(kEepromBus, kEepromDevice, EeWatchdogMode, kEeSize - 2u, &EEImage[EeWatchdogMode]);
  if (nack == 0u) nack = WriteI2CEERange(kEepromBus, kEepromDevice, EeVersionMinor, 1u, &EEImage[EeVersionMinor]);
  if (nack == 0u) (void)WriteI2CEERange(kEepromBus, kEepromDevice, EeVersionMajor, 1u, &EEImage[EeVersionMajor]);
  EndBusSequence();
  return 0u;
}

void DumpLogEEprom(void) {
  memset(EEImage, 0x00, sizeof EEImage);
  (void)ReadI2CEERange(kEepromBus, kEepromDevice, 0x00, kEeSize, EEImage);
  DumpI2CEEPromContent(EEImage, kEeSize);
}

void DumpI2CEEPromContent(const uint8_t* data, uint16_t count) {
  char piece[80];
  SendStrToRs232("\n\n     0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\n");
  for (uint16_t i = 0; i < count; ++i) {
    if ((i % 16u) == 0u) {
      snprintf(piece, sizeof piece, "%02X: ", static_cast<unsigned>(i));
      SendStrToRs232(piece);
    }
    snprintf(piece, sizeof piece, "%02X ", static_cast<unsigned>(data[i]));
    SendStrToRs232(piece);
    if ((i % 16u) == 15u) SendStrToRs232("\n");
  }
}

uint8_t WriteOverTempTimer(uint16_t minutes) {
  uint16_t select = 0, current = 0;
  if (ReadOverTempTime(&select, &current) != 0u) return 1u;
  // Summed wide: a stored total near the top must not wrap round to a small one.
  const uint32_t sum = static_cast<uint32_t>(current) + minutes;
  if (sum > kOverTempTimeLimit) return 0u;
  const uint8_t other = select != 0u ? EeOverTempTimeA : EeOverTempTimeB;
  uint8_t nack = WriteEE(other, 2u, static_cast<uint16_t>(sum));
  // The selector moves only to a copy that was written completely.
  if (nack == 0u) nack = WriteEE(EeOverTempSelect, 1u, select != 0u ? 0u : 1u);
  return nack;
}

uint8_t SendOverTempTime(void) {
  uint16_t select = 0, minutes = 0;
  if (ReadOverTempTime(&select, &minutes) != 0u) {
    SendStrToRs232("NoAck\n");
    return 1u;
  }
  char line[50];
  snprintf(line, sizeof line, "%s %d\n", "OverTempTime", static_cast<int>(minutes));
  SendStrToRs232(line);
  return 0u;
}
