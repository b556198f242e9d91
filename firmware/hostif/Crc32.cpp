#include "Crc32.h"

const uint32_t ccitt32_table[16] = {
    0x00000000u, 0x04C11DB7u, 0x09823B6Eu, 0x0D4326D9u, 0x130476DCu, 0x17C56B6Bu, 0x1A864DB2u, 0x1E475005u,
    0x2608EDB8u, 0x22C9F00Fu, 0x2F8AD6D6u, 0x2B4BCB61u, 0x350C9B64u, 0x31CD86D3u, 0x3C8EA00Au, 0x384FBDBDu,
};

uint32_t calculateCrc32(const uint8_t* data, uint32_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    // High nibble, then low nibble.
    const uint32_t t = ccitt32_table[((crc >> 28) ^ (b >> 4)) & 0x0Fu] ^ (crc << 4);
    crc = ccitt32_table[((t >> 28) ^ b) & 0x0Fu] ^ (t << 4);
  }
  return crc;
}
