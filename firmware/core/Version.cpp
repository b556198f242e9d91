#include "Version.h"

const char SW_Version[13] = "KV8462 V1.27";
const uint8_t SW_Ver_No = 1;
const uint8_t SW_Ver_Idx = 27;
