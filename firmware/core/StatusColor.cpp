#include "StatusColor.h"

volatile uint32_t BlinkColor = kColorStart;
volatile uint32_t BackupColor = kColorStart;
volatile uint8_t ColorState = 1u;
