// The firmware's conversions as first written, in single and double
// precision, each step in a named variable of its own type: the reference
// the whole-number conversions of the firmware are held to, on the host and
// on the chip image.
#pragma once
#include <cmath>
#include <cstdint>

namespace floatref {

// An analogue sensor's 14-bit reading in tenths of a degree.
inline int16_t AnalogueTemperature(unsigned n) {
  const double exactMillivolts = n * 0.30518;
  const float millivolts = static_cast<float>(exactMillivolts);
  const float belowFiveHundred = 500.0f - millivolts;
  const double degrees = static_cast<double>(belowFiveHundred) / 2.2 + 75.0;
  const float tenths = static_cast<float>(degrees * 10.0);
  return static_cast<int16_t>(std::trunc(tenths));
}

// The third number of power monitor k's report for register 3 reading b.
inline uint16_t PowerScaled(unsigned k, uint16_t b) {
  const float scale[3] = {0.84210527f, 0.71304345f, 0.47777778f};
  const float volts = static_cast<float>(25u * b);
  const float scaled = volts * scale[k];
  return static_cast<uint16_t>(static_cast<uint32_t>(scaled));
}

}  // namespace floatref
