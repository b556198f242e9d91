#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

std::string CannotRead(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// What a file that is not regular is, for the message.
std::string Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO or pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

int OpenInputFile(const std::string& path, const InputFileRules& rules, std::string* error) {
  if (path.empty()) {
    *error = "no file name given";
    return -1;
  }
  // Non-blocking: opening a FIFO that no program writes to returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int saved = errno;
    struct stat link;
    if (saved == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      *error = path + " is a symbolic link to a file that does not exist";
    } else {
      *error = CannotRead(path, saved);
    }
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = CannotRead(path, errno);
    close(fd);
    return -1;
  }
  const bool stream = S_ISFIFO(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(stream && rules.streams)) {
    *error = path + " is " + Kind(st.st_mode) + (rules.streams ? ", not a file or a pipe" : ", not a regular file");
    close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 0444) == 0) {
    *error = CannotRead(path, EACCES);
    close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode) && rules.largest != 0 && static_cast<uint64_t>(st.st_size) > rules.largest) {
    *error = path + " is larger than " + SizeText(rules.largest) + " (" + std::to_string(st.st_size) + " bytes)";
    close(fd);
    return -1;
  }
  // Reads wait for a writer's data from here on (a FIFO without a writer
  // reads as its end).
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool ReadInputFile(const std::string& path, uint64_t largest, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  InputFileRules rules;
  rules.largest = largest;
  const int fd = OpenInputFile(path, rules, error);
  if (fd < 0) return false;
  // At most one byte past the bound: a file that grew meanwhile is refused too.
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = CannotRead(path, errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
    if (data.size() > largest) {
      *error = path + " is larger than " + SizeText(largest);
      close(fd);
      return false;
    }
  }
  close(fd);
  *bytes = std::move(data);
  return true;
}

}  // namespace sim
