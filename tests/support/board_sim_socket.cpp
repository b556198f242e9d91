#include "board_sim_socket.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace boardsimtest {

bool SocketBoard::start(const std::string& dir, const std::string& name, bool realTime) {
  socket_ = dir + "/" + name + ".sock";
  std::vector<std::string> args{
      "--eeprom", dir + "/" + name + ".bin", "--flash", dir + "/" + name + "-flash.bin", "--i2c-socket", socket_};
  if (!realTime) args.insert(args.begin(), "--virtual");
  process_ = Start(BINARY_DIR, args, dir);
  return process_.pid > 0 && ReadUntil(process_.out, "host I2C bus 1 on " + socket_, &pending_, 30);
}

int SocketBoard::finish(std::string* rest) {
  std::string out, err;
  const int status = Finish(process_, &out, &err, 30);
  *rest = pending_ + out + err;
  return status;
}

std::string SocketBoard::console(const std::string& line) {
  type(line);
  return printed(line);
}

// A mark behind the line: a command that prints nothing and moves nothing
// (`run 0ms`), whose echo shows that the line's output is complete.
void SocketBoard::type(const std::string& line) {
  const std::string text = line + "\nrun 0ms\n";
  if (write(process_.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) pending_ += "(write failed)";
}

std::string SocketBoard::printed(const std::string& line) {
  const std::string endEcho = "> run 0ms\n";
  if (!ReadUntil(process_.out, endEcho, &pending_, 120)) return "(no answer) " + pending_;
  const size_t end = pending_.find(endEcho);
  std::string got = pending_.substr(0, end);
  pending_.erase(0, end + endEcho.size());
  const std::string echo = "> " + line + "\n";
  const size_t at = got.find(echo);
  return at == std::string::npos ? got : got.substr(at + echo.size());
}

std::string SocketBoard::host(const std::string& command, int* status) const {
  // The build's own preload library; programs built with the sanitizers
  // (the project's tools) accept it in front of their runtime.
  const std::string line = "ASAN_OPTIONS=verify_asan_link_order=0 BOARD_SIM_PRELOAD=" + std::string(BINARY_DIR) +
                           "/tools/libi2c-preload.so " + std::string(SOURCE_DIR) + "/scripts/host-exec.sh --socket " +
                           socket_ + " sh -c '" + command + "' 2>&1";
  std::FILE* p = popen(line.c_str(), "r");
  std::string got;
  char buffer[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) got.append(buffer, n);
  const int s = p != nullptr ? pclose(p) : -1;
  if (status != nullptr) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return got;
}

}  // namespace boardsimtest
