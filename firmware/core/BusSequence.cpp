#include "BusSequence.h"

#include <stdint.h>

#include "hal.h"

namespace {

// Sequence nesting of the main loop.
volatile uint8_t g_sequenceDepth = 0u;
void (*volatile g_endHook)(void) = nullptr;

bool InThreadMode() { return (SCB->ICSR & 0x3Fu) == 0u; }

}  // namespace

void BeginBusSequence(void) {
  if (!InThreadMode()) return;  // the pin interrupt itself, or above it
  if (g_sequenceDepth < 0xFFu) g_sequenceDepth = static_cast<uint8_t>(g_sequenceDepth + 1u);
}

void EndBusSequence(void) {
  if (!InThreadMode() || g_sequenceDepth == 0u) return;
  g_sequenceDepth = static_cast<uint8_t>(g_sequenceDepth - 1u);
  if (g_sequenceDepth != 0u) return;
  void (*const hook)(void) = g_endHook;
  if (hook != nullptr) hook();
}

bool BusSequenceActive(void) { return g_sequenceDepth != 0u; }

void SetBusSequenceEndHook(void (*hook)(void)) { g_endHook = hook; }
