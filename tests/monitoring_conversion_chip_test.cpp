// The chip image's own conversions (build/chip/supervisor.elf on an emulated
// Cortex-M0) for every reading, against the conversions in single and double
// precision (floatref): the analogue temperature for each of the 16,384
// readings, the power monitors' scaled number for each of the 65,536 readings
// of each monitor.
#include <gtest/gtest.h>

#include "chip_image_fixture.h"
#include "float_conversions.h"

namespace {

using ChipConversions = ChipImageTest;

TEST_F(ChipConversions, AnalogueTemperatureOfEveryReading) {
  const uint32_t convert = image->symbol("ConvertAnalogueTemperature(unsigned char, unsigned char)");
  for (unsigned n = 0; n < 16384u; ++n) {
    // The two top bits of the first register are not part of the reading.
    const uint32_t high = (n >> 8) | ((n & 3u) << 6);
    const int16_t got = static_cast<int16_t>(image->call(convert, {high, n & 0xFFu}, 10000).r0);
    ASSERT_EQ(got, floatref::AnalogueTemperature(n)) << "reading " << n;
  }
}

// One case per monitor, so that the three run side by side.
class ChipPowerScaling : public ChipImageTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ChipPowerScaling, ScaledNumberOfEveryReading) {
  const unsigned k = GetParam();
  const uint32_t scaled = image->symbol("PowerSensScaledValue(unsigned char, unsigned short)");
  for (uint32_t b = 0; b <= 0xFFFFu; ++b) {
    const uint16_t got = static_cast<uint16_t>(image->call(scaled, {k, b}, 10000).r0);
    ASSERT_EQ(got, floatref::PowerScaled(k, static_cast<uint16_t>(b))) << "monitor " << k << ", reading " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Monitors, ChipPowerScaling, ::testing::Values(0u, 1u, 2u));

}  // namespace
