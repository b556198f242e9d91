#include "Protocol.h"

#include <string.h>

// In table order; the id is the position.
const ActionRef ActionRefList[kActionCount] = {
    {"GetSwVer", 8, ActGetSwVer},
    {"GetResetKey", 11, ActGetResetKey},
    {"SetReset", 8, ActSetReset},
    {"GetProgramKey", 13, ActGetProgramKey},
    {"SetProgram", 10, ActSetProgram},
    {"SetHotSwapVal", 13, ActSetHotSwapVal},
    {"p", 1, ActHotSwapP},
    {"GetHotSwapVal", 13, ActGetHotSwapVal},
    {"r", 1, ActHotSwapR},
    {"e", 1, ActHotSwapE},
    {"GetDebugState", 13, ActGetDebugState},
    {"GetTemperature", 14, ActGetTemperature},
    {"GetTemperature2", 15, ActGetTemperature2},
    {"SetTemperature", 14, ActSetTemperature},
    {"GetPowerSense", 13, ActGetPowerSense},
    {"SetRGBLeds", 10, ActSetRGBLeds},
    {"GetFanRPM", 9, ActGetFanRPM},
    {"SetLogEntry", 11, ActSetLogEntry},
    {"ShowLogEntries", 14, ActShowLogEntries},
    {"SetFanSpeed", 11, ActSetFanSpeed},
    {"GetOverTempTime", 15, ActGetOverTempTime},
    {"DumpI2CEEProm", 13, ActDumpI2CEEProm},
    {"t", 1, ActT},
    {"GetDebugMsg", 11, ActGetDebugMsg},
};

int splitString(char* line, char** tokens, int maxTokens) {
  int count = 0;
  char* p = line;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') return count;
    if (count >= maxTokens) return -1;
    tokens[count++] = p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return count;
    *p++ = '\0';
    if (*p == '\0') return count;
  }
}

int GetAction(const char* token) {
  if (token == nullptr || token[0] == '\0') return -1;
  for (const ActionRef& entry : ActionRefList) {
    if (strcmp(token, entry.Name) == 0) return entry.Id;
  }
  return -1;
}

uint32_t Hex2Int(const char* text, int maxDigits) {
  uint32_t value = 0;
  for (int i = 0; i < maxDigits && text[i] != '\0'; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value += static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') value += static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') value += static_cast<uint32_t>(c - 'a' + 10);
  }
  return value;
}

namespace {
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal part as the C conversion to a 32-bit unsigned long reads it:
// leading white space, an optional sign, decimal digits; a magnitude beyond
// 32 bits gives 4294967295 whatever the sign, a minus negates modulo 2^32;
// without digits the result is 0 and `end` is the token's start. Counted in
// 32 bits, so the chip and a host with a wider long read every token alike.
uint32_t DecimalAsUnsigned32(const char* token, const char** end) {
  const char* p = token;
  while (IsCSpace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!IsDigit(*p)) {
    *end = token;
    return 0u;
  }
  uint32_t magnitude = 0u;
  bool beyond = false;
  for (; IsDigit(*p); ++p) {
    const uint32_t digit = static_cast<uint32_t>(*p - '0');
    if (!beyond && magnitude <= (0xFFFFFFFFu - digit) / 10u) {
      magnitude = magnitude * 10u + digit;
    } else {
      beyond = true;  // the remaining digits still belong to the number
    }
  }
  *end = p;
  if (beyond) return 0xFFFFFFFFu;
  return negative ? 0u - magnitude : magnitude;
}
}  // namespace

uint32_t GetValueFromStr(const char* token) {
  const char* end = token;
  const uint32_t decimal = DecimalAsUnsigned32(token, &end);
  if (*end == 'x') return Hex2Int(end + 1, 8);
  return decimal;
}
