// The wire format between board-sim's host I2C bus socket and its clients
// (the i2c-dev preload library in tools/): one request, one reply, each a
// frame of a fixed header and a body. Everything is little-endian.
//
//   frame    u32 magic "BSI2", u32 body length (at most kMaxBody)
//   request  u8 kind (kTransfer), u8 message count (1-42), u16 0,
//            per message u16 address (7-bit), u16 flags (I2C_M_RD,
//            I2C_M_RECV_LEN), u16 length, u16 0; then the data of the write
//            messages, in message order
//   reply    i32 status (0 or a negative errno, as a Linux adapter reports
//            it), then the bytes read, read messages in order (a
//            count-first read: the count byte and the bytes it counts)
//
// A request whose frame is sound but whose content is not gets a reply with
// -EINVAL (or -EOPNOTSUPP for flags this adapter lacks) and the connection
// stays; a frame with a wrong magic or an oversized length gets a reply with
// -EPROTO and the connection is closed, since nothing after it can be
// trusted. A client that disconnects inside a frame leaves nothing behind.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace i2csock {

constexpr uint32_t kMagic = 0x32495342u;  // "BSI2" on the wire
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kTransfer = 1;
constexpr size_t kMaxMessages = 42;         // I2C_RDWR_IOCTL_MAX_MSGS
constexpr size_t kMaxMessageLength = 8192;  // i2c-dev's limit per message
constexpr size_t kMessageHeaderSize = 8;
constexpr size_t kMaxBody = 4 + kMaxMessages * (kMessageHeaderSize + kMaxMessageLength);
constexpr uint16_t kFlagRead = 0x0001;        // I2C_M_RD
constexpr uint16_t kFlagCountFirst = 0x0400;  // I2C_M_RECV_LEN
constexpr int kDefaultBus = 1;

// The environment of a program run through scripts/host-exec.sh.
constexpr const char* kSocketVariable = "BOARD_SIM_I2C_SOCKET";
constexpr const char* kBusVariable = "BOARD_SIM_I2C_BUS";

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The socket both board-sim and scripts/host-exec.sh use when none is named:
// $XDG_RUNTIME_DIR/board-sim/i2c.sock, or /tmp/board-sim-UID/i2c.sock when
// XDG_RUNTIME_DIR is not set.
inline std::string DefaultSocketDirectory() {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] != '\0') return std::string(run) + "/board-sim";
  return "/tmp/board-sim-" + std::to_string(static_cast<unsigned long>(getuid()));
}
inline std::string DefaultSocketPath() { return DefaultSocketDirectory() + "/i2c.sock"; }

}  // namespace i2csock
