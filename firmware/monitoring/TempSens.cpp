#include "TempSens.h"

volatile int16_t TemperatureSensor[kTemperatureSensorCount] = {};
volatile uint8_t TempSendVersion = 0;
