// The firmware's version: the text of the banner and the identification
// block, and its major and minor numbers (the store's header keeps them).
#pragma once
#include <stdint.h>

extern const char SW_Version[13];
extern const uint8_t SW_Ver_No;
extern const uint8_t SW_Ver_Idx;
