// Command line syntax: blank-separated tokens, the command table and the
// number syntax of arguments.
#pragma once
#include <stdint.h>

constexpr int kActionCount = 24;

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
// Decimal with the C conversion; a lower-case 'x' right after the decimal
// part switches to up to 8 hexadecimal characters after it.
uint32_t GetValueFromStr(const char* token);
// Up to maxDigits characters as hexadecimal digits; a non-digit counts as 0.
uint32_t Hex2Int(const char* text, int maxDigits);
