// The register window as the host sees it: its address on the host's I2C
// bus, the register map and the identification block's layout. Plain
// constants without the chip, so that the host side (the console's i2c-tools,
// the tests' client of the window) reads them from here too.
#pragma once
#include <stdint.h>

constexpr uint32_t kHostSlaveAddress = 0x50u;  // 8-bit form (7-bit 0x28)
constexpr uint8_t kHostSlaveAddress7 = kHostSlaveAddress >> 1;
constexpr int32_t kSecureKeyLifeMs = 2000;  // a key issued at 144 is good for this long

// ------------------------------------------------------------------ register map
// Offsets 0-127 are read-only for the host, 130 and 160 are protected (stored
// only while unlocked), everything else is writable. Multi-byte registers are
// big-endian.
constexpr uint8_t StaticIdBlock = 0;  // 0-26: identification block with CRC-32
constexpr uint8_t kStaticIdBlockLength = 27;
constexpr uint8_t kFirstWritableOffset = 128;
constexpr uint8_t RegResetCause = 128;
constexpr uint8_t RegBootProgress = 129;
constexpr uint8_t RegRebootRequest = 130;  // protected
constexpr uint8_t RegLastRebootReason = 131;
constexpr uint8_t RegPlanedRebootReason = 132;
constexpr uint8_t RegUptimeBeforeReboot = 133;
constexpr uint8_t RegSecureKey = 144;        // 144-147, issued when 144 is read
constexpr uint8_t RegSecureKeyAnswer = 148;  // 148-151, checked when 151 is written
constexpr uint8_t RegSecureKeyAnswerLast = 151;
constexpr uint8_t RegKernelTimeOut = 160;  // protected
constexpr uint8_t RegStoreReset = 176;
constexpr uint8_t RegWatchdogControl = 177;
constexpr uint8_t RegPowerCycle = 178;
constexpr uint8_t RegServiceCommand = 192;
constexpr uint8_t RegDiagnostics = 192;    // 192-207, snapshot of service command 0x10
constexpr uint8_t RegWatchdogState = 251;  // refreshed with 252-255 when 251 is read
constexpr uint8_t RegKernelTimer = 252;    // 252-255

// Identification block contents: the count of the bytes 1-22 at 0, the
// version text before its first blank at 3-12, the version numbers at 14
// and 16, fixed bytes, and the CRC-32 of bytes 0-22 at 23-26.
constexpr uint8_t kIdCountOffset = 0;
constexpr uint8_t kIdBlockCountedBytes = 22;
constexpr uint8_t kIdVersionTextOffset = 3;
constexpr uint8_t kIdVersionTextMax = 10;
constexpr uint8_t kIdVersionMajorOffset = 14;
constexpr uint8_t kIdVersionMinorOffset = 16;
constexpr uint8_t kIdCrcOffset = 23;
struct IdFixedByte {
  uint8_t offset;
  uint8_t value;
};
constexpr IdFixedByte kIdFixedBytes[] = {{1, 0x30u}, {2, 0x10u}, {19, 0x70u}, {20, 2u}, {21, 1u}, {22, 0x80u}};
