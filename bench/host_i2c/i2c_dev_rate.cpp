// i2c-dev transactions per second: N SMBus byte-data reads (an offset write
// and a one-byte read, as i2cget makes them) from the register window on
// /dev/i2c-BUS, timed by the wall clock, with the latency of one (minimum,
// median, 99th percentile, maximum). Plain i2c-dev, so it measures a real
// board as well as board-sim through scripts/host-exec.sh.
//   i2c_dev_rate [COUNT [BUS]]
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 0) : 10000;
  const std::string device = "/dev/i2c-" + std::string(argc > 2 ? argv[2] : "1");
  const int fd = open(device.c_str(), O_RDWR);
  if (fd < 0 || ioctl(fd, I2C_SLAVE, 0x28) < 0 || count < 1) {
    std::perror(device.c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> us(static_cast<size_t>(count));
  const auto start = Clock::now();
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data rq{I2C_SMBUS_READ, static_cast<uint8_t>(i & 0x7F), I2C_SMBUS_BYTE_DATA, &data};
    const auto t0 = Clock::now();
    if (ioctl(fd, I2C_SMBUS, &rq) < 0) ++failed;
    us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  std::printf("%ld transactions (%ld failed) in %.3f s: %.0f per second\n", count, failed, seconds, count / seconds);
  std::printf("latency of one: min %.1f us, median %.1f us, 99%% %.1f us, max %.1f us\n", us.front(), us[us.size() / 2],
              us[us.size() * 99 / 100], us.back());
  close(fd);
  return failed == 0 ? 0 : 1;
}
