#include "control_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace simapp {

ControlInput::ControlInput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st;
  device_ = fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !isatty(fd);
}

ControlInput::Read ControlInput::readSome() {
  char buffer[4096];
  size_t room = sizeof buffer;
  if (device_ && kLargestFromDevice - readTotal_ < room) room = static_cast<size_t>(kLargestFromDevice - readTotal_);
  if (room == 0) {
    failure_ = name_ + " is a device that gave " + std::to_string(kLargestFromDevice >> 20) +
               " MB without end: read no further";
    return Read::Failed;
  }
  const ssize_t n = ::read(fd_, buffer, room);
  if (n < 0 && errno == EINTR) return Read::Again;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // A descriptor left non-blocking by another program: wait a little for
    // input instead of spinning on it.
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 10);
    return Read::Again;
  }
  if (n < 0) {
    failure_ = "cannot read " + name_ + ": " + std::strerror(errno);
    return Read::Failed;
  }
  if (n == 0) return Read::End;
  readTotal_ += static_cast<uint64_t>(n);
  pending_.append(buffer, static_cast<size_t>(n));
  return Read::Data;
}

ControlInput::Take ControlInput::take(std::string* line) {
  if (skipping_) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
      pending_.clear();
      return Take::None;
    }
    pending_.erase(0, end + 1);
    skipping_ = false;
  }
  const size_t newline = pending_.find('\n');
  if (newline != std::string::npos) {
    const bool tooLong = newline > kLongestLine;
    if (!tooLong) *line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    return tooLong ? Take::Dropped : Take::Line;
  }
  if (pending_.size() > kLongestLine) {
    pending_.clear();
    skipping_ = true;
    return Take::Dropped;
  }
  return Take::None;
}

bool ControlInput::rest(std::string* line) {
  if (skipping_ || pending_.empty()) return false;
  *line = std::move(pending_);
  pending_.clear();
  return true;
}

bool ReadAndRunLines(ControlInput& input, const std::function<bool(const std::string&)>& run,
                     const std::function<void()>& dropped, bool* ended, bool* failed) {
  const ControlInput::Read got = input.readSome();
  std::string line;
  for (;;) {
    const ControlInput::Take t = input.take(&line);
    if (t == ControlInput::Take::None) break;
    if (t == ControlInput::Take::Dropped) dropped();
    else if (run(line)) return true;
  }
  if (got == ControlInput::Read::Data || got == ControlInput::Read::Again) return false;
  *ended = true;
  if (got == ControlInput::Read::Failed) {
    std::fprintf(stderr, "board-sim: %s\n", input.failure().c_str());
    *failed = true;
    return false;
  }
  return input.rest(&line) && run(line);
}

}  // namespace simapp
