// Command line syntax: blank-separated tokens, the command table and the
// number syntax of arguments.
#pragma once
#include <stdint.h>

constexpr int kActionCount = 24;

// Command ids of the table (ActionRefList), one per command name.
enum ActionId : uint8_t {
  ActGetSwVer = 0,          // "GetSwVer"
  ActGetResetKey = 1,       // "GetResetKey"
  ActSetReset = 2,          // "SetReset"
  ActGetProgramKey = 3,     // "GetProgramKey"
  ActSetProgram = 4,        // "SetProgram"
  ActSetHotSwapVal = 5,     // "SetHotSwapVal"
  ActHotSwapP = 6,          // "p"
  ActGetHotSwapVal = 7,     // "GetHotSwapVal"
  ActHotSwapR = 8,          // "r"
  ActHotSwapE = 9,          // "e"
  ActGetDebugState = 10,    // "GetDebugState"
  ActGetTemperature = 11,   // "GetTemperature"
  ActGetTemperature2 = 12,  // "GetTemperature2"
  ActSetTemperature = 13,   // "SetTemperature"
  ActGetPowerSense = 14,    // "GetPowerSense"
  ActSetRGBLeds = 15,       // "SetRGBLeds"
  ActGetFanRPM = 16,        // "GetFanRPM"
  ActSetLogEntry = 17,      // "SetLogEntry"
  ActShowLogEntries = 18,   // "ShowLogEntries"
  ActSetFanSpeed = 19,      // "SetFanSpeed"
  ActGetOverTempTime = 20,  // "GetOverTempTime"
  ActDumpI2CEEProm = 21,    // "DumpI2CEEProm"
  ActT = 22,                // "t"
  ActGetDebugMsg = 23,      // "GetDebugMsg"
};

struct ActionRef {
  const char* Name;
  uint8_t Length;
  uint8_t Id;
};
extern const ActionRef ActionRefList[kActionCount];

// Splits the line in place at blanks (0x20 only). The number of tokens, or
// -1 when there are more than maxTokens (the first maxTokens are filled in).
int splitString(char* line, char** tokens, int maxTokens);
// Id of the command named exactly by the token, or -1.
int GetAction(const char* token);
// Decimal as the C conversion to a 32-bit unsigned long reads it, on every
// machine; a lower-case 'x' right after the decimal part switches to up to 8
// hexadecimal characters after it.
uint32_t GetValueFromStr(const char* token);
// Up to maxDigits characters as hexadecimal digits; a non-digit counts as 0.
uint32_t Hex2Int(const char* text, int maxDigits);
