// Bus sequences of the main loop: the brackets around a transfer or a
// multi-transaction update on a bus that the host-reset pin interrupt also
// uses (bit-banged bus 1 with the EEPROM, I2C1 in master use for the clock
// read, the sensor bus I2C2). While one is open, the interrupt's reaction
// waits; the end of the outermost sequence calls the hook that the waiting
// side registered, which lets the reaction run.
#pragma once

// Nestable; no effect at interrupt level.
void BeginBusSequence(void);
void EndBusSequence(void);
// True while the main loop is inside a sequence.
bool BusSequenceActive(void);

// Called at the end of every outermost sequence (none until registered).
void SetBusSequenceEndHook(void (*hook)(void));
