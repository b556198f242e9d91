// What the firmware's host glue tells the simulator about itself.
#pragma once

namespace simhw {
using Handler = void (*)(void);
// Called once at load time: the vector table (exception numbers 0..count-1),
// the reset handler, and the address of one firmware global, by which the
// simulator finds the firmware's data segment to restore at every reset.
void RegisterFirmware(const Handler* vectors, int count, Handler resetHandler, const void* globalsMarker);
}  // namespace simhw
