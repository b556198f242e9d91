// Register offsets and bits of the I2C peripheral model, shared by its
// register file (i2c.cpp), its slave half (i2c_slave.cpp) and its master half
// (i2c_master.cpp). Internal to the model.
#pragma once
#include <cstdint>

#include "scheduler.h"

namespace sim::i2creg {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kTimingr = 0x10, kTimeoutr = 0x14, kIsr = 0x18,
                   kIcr = 0x1C, kPecr = 0x20, kRxdr = 0x24, kTxdr = 0x28;
constexpr uint32_t kApb1Rstr = 0x10;

// CR1
constexpr uint32_t kPe = 1u << 0, kTxie = 1u << 1, kRxie = 1u << 2, kAddrie = 1u << 3, kNackie = 1u << 4,
                   kStopie = 1u << 5, kTcie = 1u << 6, kErrie = 1u << 7;
constexpr uint32_t kFilterBits = (0xFu << 8) | (1u << 12);  // DNF, ANFOFF
constexpr uint32_t kAnfoff = 1u << 12, kNostretch = 1u << 17;
constexpr uint32_t kCr1Writable = 0x00FFDFFFu;
// CR2
constexpr uint32_t kRdWrn = 1u << 10, kStart = 1u << 13, kStop = 1u << 14, kNack = 1u << 15, kReload = 1u << 24,
                   kAutoend = 1u << 25;
// OAR1
constexpr uint32_t kOa1en = 1u << 15, kOa1mode = 1u << 10;
// ISR / ICR
constexpr uint32_t kTxe = 1u << 0, kAddrcf = 1u << 3, kNackcf = 1u << 4, kStopcf = 1u << 5, kBerrcf = 1u << 8,
                   kArlocf = 1u << 9, kOvrcf = 1u << 10;

constexpr Nanos kBusFreeTime = 5 * kMicro;  // STOP to the next START

}  // namespace sim::i2creg
