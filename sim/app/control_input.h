// The control console's input, from standard input or a script (a file, a
// FIFO or a pipe): lines ended by a line feed, read as they come. A line
// longer than kLongestLine characters is dropped whole, however it arrives
// (in one read or in many), and nothing of it is kept past the limit; from
// a device that is not a terminal (standard input on /dev/zero) at most
// kLargestFromDevice bytes are read.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace simapp {

class ControlInput {
 public:
  static constexpr size_t kLongestLine = 65536;
  static constexpr uint64_t kLargestFromDevice = 16u << 20;

  // `name` for messages ("standard input", the script's path).
  ControlInput(int fd, std::string name);
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  enum class Read { Data, Again, End, Failed };
  // One read of what is there. Failed: a read error or the device's bound
  // (failure() says which); what was read before stays to be taken.
  Read readSome();
  const std::string& failure() const { return failure_; }

  enum class Take { Line, Dropped, None };
  // The next complete line of what was read, or a line dropped as too long.
  Take take(std::string* line);
  // At the end of the input: its last line, when it had no line feed.
  bool rest(std::string* line);

 private:
  int fd_;
  std::string name_;
  std::string pending_;
  bool skipping_ = false;  // the rest of a dropped line is being passed over
  bool device_ = false;
  uint64_t readTotal_ = 0;
  std::string failure_;
};

// Reads once from `input` and runs every complete line that is there with
// `run` (which returns true to stop), each dropped one with `dropped`. At
// the end of the input the last line without its line feed runs too and
// `*ended` is set; a failed read is reported on standard error and sets
// `*failed` as well. True when a line asked to stop.
bool ReadAndRunLines(ControlInput& input, const std::function<bool(const std::string&)>& run,
                     const std::function<void()>& dropped, bool* ended, bool* failed);

}  // namespace simapp
