#include "PWM.h"

volatile uint32_t BlinkColor = 0xFF30A0u;
volatile uint32_t BackupColor = 0xFF30A0u;
volatile uint8_t ColorState = 1u;
