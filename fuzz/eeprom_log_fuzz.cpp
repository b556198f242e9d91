// The event-log decoder on any input: an image, a dump or a readout text
// as a technician may hand it over, or anything else. Nothing it holds may
// make the decoder read out of bounds or misbehave.
#include <cstddef>
#include <cstdint>
#include <string>

#include "eeprom_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eeprom_log::Input input;
  std::string error;
  if (!eeprom_log::ReadInput(std::string(reinterpret_cast<const char*>(data), size), &input, &error)) return 0;
  const eeprom_log::Report report = eeprom_log::Decode(input);
  (void)eeprom_log::Text(report);
  (void)eeprom_log::Json(report);
  return 0;
}
