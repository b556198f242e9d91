// Board support: the driver hooks, port set-up, the two discrete LEDs and the
// status input poll.
#pragma once
#include <stdint.h>

#include "hal.h"

void PortClockEnable(GPIO_TypeDef* port);
void InitPorts(void);
void InitLeds(void);
void Poll_IO_Pins(void);

// Pin map of the board (the pins owned by this module and the LEDs).
#define HOST_RESET_STATE_PORT GPIOC  // PC6: falls when the host enters reset
#define HOST_RESET_STATE_PIN GPIO_PIN_6
#define HOST_RESET_PORT GPIOC  // PC7: open drain, low holds the host in reset
#define HOST_RESET_PIN GPIO_PIN_7
#define CLOCK_PULSE_PORT GPIOF  // PF4: 1 Hz pulse from the real-time clock
#define CLOCK_PULSE_PIN GPIO_PIN_4
#define COLOUR_RELEASE_PORT GPIOC  // PC2: low releases the colour held after a host reboot
#define COLOUR_RELEASE_PIN GPIO_PIN_2
#define SPARE_INPUT_PORT GPIOC  // PC3: configured, read by nobody
#define SPARE_INPUT_PIN GPIO_PIN_3
#define LD13_PORT GPIOC
#define LD13_PIN GPIO_PIN_9
#define LD14_PORT GPIOB
#define LD14_PIN GPIO_PIN_9

// The LEDs, each switched by one store: BRR takes the pin low (lit), BSRR
// high (dark). LD13 on PC9, LD14 on PB9.
inline void SetLed_LD13(int on) {
  if (on != 0) LD13_PORT->BRR = LD13_PIN;
  else LD13_PORT->BSRR = LD13_PIN;
}
inline void SetLed_LD14(int on) {
  if (on != 0) LD14_PORT->BRR = LD14_PIN;
  else LD14_PORT->BSRR = LD14_PIN;
}
