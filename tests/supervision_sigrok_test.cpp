// The debug-state capture recorded as a VCD trace and decoded by sigrok-cli's
// SPI decoder (mode 0, least significant bit first, chip select active low):
// the supervisor sends the request and zeros, and reads the host's answer,
// records and end mark byte for byte.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "host_scenario.h"
#include "sigrok_run.h"
#include "supervision/SPIBB.h"
#include "trace.h"

namespace {

// The decoder's data bytes of one annotation class, in order ("spi-1: AA").
std::vector<uint8_t> Bytes(const std::string& out) {
  std::vector<uint8_t> bytes;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    const size_t colon = line.find(": ");
    if (line.rfind("spi-1", 0) != 0 || colon == std::string::npos) continue;
    bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(colon + 2), nullptr, 16)));
  }
  return bytes;
}

class SigrokLinkTest : public HostBoardTest {};

TEST_F(SigrokLinkTest, CaptureDecodesAsTheRequestAndTheHostsAnswer) {
  host().debug().setRecords({{"pc", 0x8000F3A2u}, {"panic", 7}, {"x", 0}});
  const std::string vcd = std::string(BINARY_DIR) + "/supervision_sigrok_spi.vcd";
  std::vector<sim::PinId> pins;
  std::string error;
  ASSERT_TRUE(sim::ExpandTracePins({"spi"}, &pins, &error)) << error;
  {
    sim::VcdTrace trace(*board, vcd, pins);
    host().resetItself();
    ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
    trace.stop();
  }
  const std::string decoder =
      " -P spi:cs=PA15_SPI_CS:clk=PB3_SPI_CLK:mosi=PB5_SPI_MOSI:miso=PB4_SPI_MISO:cpol=0:cpha=0:bitorder=lsb-first";
  const std::string errFile = std::string(BINARY_DIR) + "/supervision_sigrok_stderr.txt";
  const auto miso = sigroktest::Command("sigrok-cli -i " + vcd + " -I vcd" + decoder + " -A spi=miso-data", errFile);
  EXPECT_EQ(miso.err, "") << "sigrok-cli complained";
  const auto mosi = sigroktest::Command("sigrok-cli -i " + vcd + " -I vcd" + decoder + " -A spi=mosi-data", errFile);
  EXPECT_EQ(mosi.err, "") << "sigrok-cli complained";
  // From the host: nothing during the request (the line reads high), then its answer.
  std::vector<uint8_t> expectIn(1, 0xFF);
  const auto& answer = host().debug().answer();
  expectIn.insert(expectIn.end(), answer.begin(), answer.end());
  EXPECT_EQ(Bytes(miso.out), expectIn) << miso.out;
  // From the supervisor: the request, then a zero for every byte it reads.
  std::vector<uint8_t> expectOut(expectIn.size(), 0x00);
  expectOut[0] = kStateRequest;
  EXPECT_EQ(Bytes(mosi.out), expectOut) << mosi.out;
  EXPECT_EQ(StateMem.Count, 3);
}

}  // namespace
