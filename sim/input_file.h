// Files the simulator reads (a chip image, a flash image, a control script):
// opened without blocking (a FIFO with no writer does not hang the program),
// then taken only if they are what the reader can use: a regular file of a
// bounded size, or where the reader takes a stream, a FIFO or a pipe. Every
// refusal names the path and what is wrong with it ("... is a directory",
// "... is a device, not a file", "... is larger than 16 MB"). A symbolic
// link is followed; a dangling one is refused as such. A file its owner
// made unreadable (no read permission bit) stays unread, also for root.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct InputFileRules {
  bool streams = false;  // FIFOs and pipes too (read as they come), not only regular files
  uint64_t largest = 0;  // a regular file's largest size in bytes; 0: no bound
};

// A descriptor open for reading (blocking reads), or -1 with the reason.
int OpenInputFile(const std::string& path, const InputFileRules& rules, std::string* error);

// The whole contents of a regular file of at most `largest` bytes.
bool ReadInputFile(const std::string& path, uint64_t largest, std::vector<uint8_t>* bytes, std::string* error);

// "16 MB", "64 KB", "300 bytes": a size bound as messages give it.
std::string SizeText(uint64_t bytes);

}  // namespace sim
