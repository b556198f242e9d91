// i2c-dev on board-sim's host I2C bus, for any Linux program: loaded with
// LD_PRELOAD (scripts/host-exec.sh does that), it makes an open of
// /dev/i2c-N (N from BOARD_SIM_I2C_BUS, default 1) connect to
// board-sim's socket (BOARD_SIM_I2C_SOCKET, default the path board-sim uses
// by default), and serves that descriptor's i2c-dev calls the way the
// kernel's i2c-dev and I2C core do on an adapter that has plain I2C
// transfers: I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT, I2C_PEC, I2C_FUNCS,
// I2C_RDWR, I2C_SMBUS (every transaction kind, emulated with I2C messages
// as the core does, PEC included), I2C_RETRIES, I2C_TIMEOUT, read and
// write. Errors come back as the kernel gives them: -1 with errno (EINVAL,
// EFAULT, ENOTTY for the calls themselves; ENXIO, EIO, ETIMEDOUT, EPROTO,
// EBADMSG from the bus). Every other path and descriptor goes to the C
// library unchanged.
//
// A bus descriptor is one connection, and a connection carries one
// request and its reply at a time. Threads of a process take turns on it;
// a process made by fork() gets a connection of its own on the same
// descriptor number (made in the child before fork returns, while no
// transfer is under way), so parent and child never read each other's
// replies, as with the kernel's i2c-dev, where each ioctl is one whole
// transaction whoever makes it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "i2c_socket_protocol.h"
#include "smbus/smbus.h"

namespace {

constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL_ALL;
// i2c-dev's client flags (the kernel's I2C_CLIENT_PEC, I2C_M_TEN).
constexpr unsigned kClientPec = 0x04;
constexpr unsigned kClientTen = I2C_M_TEN;

struct OpenBus {
  unsigned address = 0;
  unsigned flags = 0;  // kClientTen, kClientPec
  unsigned long retries = 0;
  unsigned long timeout10ms = 100;
};

std::mutex gLock;
// A request and its reply are never interleaved with another's; held by
// fork() too, so that a child never starts inside someone's transfer.
std::mutex gTransfer;
std::map<int, OpenBus>& Buses() {
  static std::map<int, OpenBus> buses;
  return buses;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

int BusNumber() {
  const char* text = getenv(i2csock::kBusVariable);
  if (text == nullptr || *text == '\0') return i2csock::kDefaultBus;
  char* end = nullptr;
  const long bus = strtol(text, &end, 10);
  return (*end == '\0' && bus >= 0 && bus < 1000000) ? static_cast<int>(bus) : -1;
}

// "/dev/i2c-N" with N the simulated bus. (/dev/i2c/N, which i2c-tools try
// first, stays missing, as on a Debian machine.)
bool IsSimulatedBus(const char* path) {
  if (path == nullptr) return false;
  if (strncmp(path, "/dev/i2c-", 9) != 0) return false;
  const char* rest = path + 9;
  if (*rest < '0' || *rest > '9') return false;
  char* end = nullptr;
  const long n = strtol(rest, &end, 10);
  return *end == '\0' && n == BusNumber();
}

// The C library's close: ours (below) would take gLock.
CloseFn RealClose() {
  static const CloseFn next = Next<CloseFn>("close");
  return next;
}

// A new connection to board-sim, or -1 with errno: ENOENT when no board-sim
// serves the socket (to the program the bus is not there).
int Dial() {
  const char* named = getenv(i2csock::kSocketVariable);
  const std::string path = (named != nullptr && *named != '\0') ? named : i2csock::DefaultSocketPath();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    RealClose()(fd);
    errno = (e == ECONNREFUSED || e == ENOENT || e == ENOTDIR) ? ENOENT : e;
    return -1;
  }
  return fd;
}

int ConnectBus() {
  const int fd = Dial();
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> hold(gLock);
  Buses()[fd] = OpenBus{};
  return fd;
}

// fork(): no transfer runs and the map stands still while the process is
// copied; the child then puts a connection of its own under each bus
// descriptor (one that cannot connect gets an unconnected socket: its
// transfers fail with EIO instead of using the parent's connection).
void BeforeFork() {
  gTransfer.lock();
  gLock.lock();
}
void AfterForkInParent() {
  gLock.unlock();
  gTransfer.unlock();
}
void AfterForkInChild() {
  const int saved = errno;
  for (const auto& entry : Buses()) {
    int own = Dial();
    if (own < 0) own = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (own < 0) continue;
    if (dup3(own, entry.first, O_CLOEXEC) < 0) {}  // the number stays the parent's connection's
    RealClose()(own);
  }
  errno = saved;
  gLock.unlock();
  gTransfer.unlock();
}

__attribute__((constructor)) void WatchForks() {
  RealClose();
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

bool Tracked(int fd) {
  std::lock_guard<std::mutex> hold(gLock);
  return Buses().count(fd) != 0;
}

// ------------------------------------------------------------ one transfer

using Msg = smbus::Message;
static_assert(smbus::kRead == I2C_M_RD && smbus::kTenBit == I2C_M_TEN && smbus::kCountFirst == I2C_M_RECV_LEN,
              "the message flags are the kernel's");

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Runs the messages on the bus: 0 or a negative errno. Read messages get
// their bytes in `data`. Retried on lost arbitration (-EAGAIN) as the I2C
// core does.
int Transfer(int fd, std::vector<Msg>& msgs, unsigned long retries) {
  std::lock_guard<std::mutex> hold(gTransfer);
  std::vector<uint8_t> body(4 + msgs.size() * i2csock::kMessageHeaderSize);
  body[0] = i2csock::kTransfer;
  body[1] = static_cast<uint8_t>(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    uint8_t* h = body.data() + 4 + i * i2csock::kMessageHeaderSize;
    i2csock::Put16(h, msgs[i].address);
    i2csock::Put16(h + 2, msgs[i].flags);
    i2csock::Put16(h + 4, static_cast<uint16_t>(msgs[i].isRead() ? msgs[i].length : msgs[i].data.size()));
  }
  for (const Msg& m : msgs) {
    if (!m.isRead()) body.insert(body.end(), m.data.begin(), m.data.end());
  }
  std::vector<uint8_t> frame(i2csock::kHeaderSize);
  i2csock::Put32(frame.data(), i2csock::kMagic);
  i2csock::Put32(frame.data() + 4, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());

  // A reply that is not a sound frame leaves the stream at an unknown
  // point: the connection is shut, so that no later request takes the rest
  // of it for its reply (every later transfer fails with EIO).
  const auto broken = [fd] {
    shutdown(fd, SHUT_RDWR);
    return -EIO;
  };
  for (unsigned long attempt = 0;; ++attempt) {
    uint8_t header[i2csock::kHeaderSize + 4];
    if (!SendAll(fd, frame.data(), frame.size()) || !ReceiveAll(fd, header, sizeof header)) return broken();
    const uint32_t length = i2csock::Get32(header + 4);
    if (i2csock::Get32(header) != i2csock::kMagic || length < 4 || length > i2csock::kMaxBody) return broken();
    std::vector<uint8_t> got(length - 4);
    if (!ReceiveAll(fd, got.data(), got.size())) return broken();
    const int status = static_cast<int32_t>(i2csock::Get32(header + 8));
    if (status == -EAGAIN && attempt < retries) continue;
    if (status != 0) return status;
    return smbus::FillReads(got, &msgs);
  }
}

Msg Write(unsigned address, unsigned flags, std::vector<uint8_t> bytes) {
  Msg m;
  m.address = static_cast<uint16_t>(address);
  m.flags = static_cast<uint16_t>(flags & kClientTen);
  m.data = std::move(bytes);
  return m;
}

Msg Read(unsigned address, unsigned flags, size_t length) {
  Msg m;
  m.address = static_cast<uint16_t>(address);
  m.flags = static_cast<uint16_t>((flags & kClientTen) | I2C_M_RD);
  m.length = length;
  return m;
}

// ------------------------------------------------------------ I2C_SMBUS

static_assert(sizeof(smbus::Data::block) == sizeof(i2c_smbus_data::block), "an SMBus block as the kernel's");

// The SMBus transaction as the I2C core emulates it with I2C messages.
int Smbus(int fd, const OpenBus& bus, const i2c_smbus_ioctl_data& rq) {
  smbus::Transaction t;
  t.address = static_cast<uint16_t>(bus.address);
  t.tenBit = (bus.flags & kClientTen) != 0;
  t.pec = (bus.flags & kClientPec) != 0;
  t.read = rq.read_write == I2C_SMBUS_READ;
  t.command = rq.command;
  switch (rq.size) {
    case I2C_SMBUS_QUICK: t.kind = smbus::Kind::Quick; break;
    case I2C_SMBUS_BYTE: t.kind = smbus::Kind::Byte; break;
    case I2C_SMBUS_BYTE_DATA: t.kind = smbus::Kind::ByteData; break;
    case I2C_SMBUS_WORD_DATA: t.kind = smbus::Kind::WordData; break;
    case I2C_SMBUS_PROC_CALL: t.kind = smbus::Kind::ProcCall; break;
    case I2C_SMBUS_BLOCK_DATA: t.kind = smbus::Kind::BlockData; break;
    case I2C_SMBUS_BLOCK_PROC_CALL: t.kind = smbus::Kind::BlockProcCall; break;
    case I2C_SMBUS_I2C_BLOCK_DATA: t.kind = smbus::Kind::I2cBlockData; break;
    default: return -EOPNOTSUPP;
  }
  i2c_smbus_data* data = rq.data;
  smbus::Data d;
  if (data != nullptr) {
    d.byte = data->byte;
    d.word = data->word;
    memcpy(d.block, data->block, sizeof d.block);
  }
  const int status = smbus::Run(t, &d, [&](std::vector<Msg>& msgs) { return Transfer(fd, msgs, bus.retries); });
  if (status != 0 || data == nullptr) return status;
  switch (t.kind) {
    case smbus::Kind::Byte:
    case smbus::Kind::ByteData:
      if (t.read) data->byte = d.byte;
      break;
    case smbus::Kind::WordData:
    case smbus::Kind::ProcCall:
      if (t.read || t.kind == smbus::Kind::ProcCall) data->word = d.word;
      break;
    case smbus::Kind::BlockData:
    case smbus::Kind::BlockProcCall:
    case smbus::Kind::I2cBlockData:
      if (t.read || t.kind == smbus::Kind::BlockProcCall) memcpy(data->block, d.block, sizeof d.block);
      break;
    default: break;
  }
  return 0;
}

int SmbusIoctl(int fd, const OpenBus& bus, const i2c_smbus_ioctl_data* user) {
  if (user == nullptr) return -EFAULT;
  i2c_smbus_ioctl_data rq = *user;
  switch (rq.size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_BLOCK_PROC_CALL:
    case I2C_SMBUS_I2C_BLOCK_DATA: break;
    default: return -EINVAL;
  }
  if (rq.read_write != I2C_SMBUS_READ && rq.read_write != I2C_SMBUS_WRITE) return -EINVAL;
  if (rq.size == I2C_SMBUS_QUICK || (rq.size == I2C_SMBUS_BYTE && rq.read_write == I2C_SMBUS_WRITE)) {
    rq.data = nullptr;
    return Smbus(fd, bus, rq);
  }
  if (rq.data == nullptr) return -EINVAL;
  // The kernel works on a copy of the caller's data and copies it back.
  i2c_smbus_data copy{};
  const bool in = rq.size == I2C_SMBUS_PROC_CALL || rq.size == I2C_SMBUS_BLOCK_PROC_CALL ||
                  rq.size == I2C_SMBUS_I2C_BLOCK_DATA || rq.read_write == I2C_SMBUS_WRITE;
  const size_t width = (rq.size == I2C_SMBUS_BYTE || rq.size == I2C_SMBUS_BYTE_DATA)        ? sizeof copy.byte
                       : (rq.size == I2C_SMBUS_WORD_DATA || rq.size == I2C_SMBUS_PROC_CALL) ? sizeof copy.word
                                                                                            : sizeof copy.block;
  if (in) memcpy(&copy, rq.data, width);
  i2c_smbus_data* out = rq.data;
  rq.data = &copy;
  if (rq.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    rq.size = I2C_SMBUS_I2C_BLOCK_DATA;
    if (rq.read_write == I2C_SMBUS_READ) copy.block[0] = I2C_SMBUS_BLOCK_MAX;
  }
  const int status = Smbus(fd, bus, rq);
  if (status == 0 &&
      (rq.size == I2C_SMBUS_PROC_CALL || rq.size == I2C_SMBUS_BLOCK_PROC_CALL || rq.read_write == I2C_SMBUS_READ)) {
    memcpy(out, &copy, width);
  }
  return status;
}

// ------------------------------------------------------------ I2C_RDWR

int RdwrIoctl(int fd, const OpenBus& bus, const i2c_rdwr_ioctl_data* user) {
  if (user == nullptr) return -EFAULT;
  if (user->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
  if (user->msgs == nullptr || user->nmsgs == 0) return -EINVAL;
  std::vector<Msg> msgs(user->nmsgs);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const i2c_msg& u = user->msgs[i];
    if (u.len > i2csock::kMaxMessageLength) return -EINVAL;
    if (u.len > 0 && u.buf == nullptr) return -EFAULT;
    Msg& m = msgs[i];
    m.address = u.addr;
    m.flags = static_cast<uint16_t>(u.flags & ~I2C_M_DMA_SAFE);
    if (u.flags & I2C_M_RECV_LEN) {
      // The caller says how many bytes it adds to the count (buf[0]) and
      // has room for the largest block behind them.
      if (!(u.flags & I2C_M_RD) || u.len < 1 || u.buf[0] < 1 || u.len < u.buf[0] + I2C_SMBUS_BLOCK_MAX) {
        return -EINVAL;
      }
      if (u.buf[0] != 1) return -EOPNOTSUPP;  // only the count and its block, no PEC byte
    }
    if (u.flags & I2C_M_RD) m.length = u.len;
    else m.data.assign(u.buf, u.buf + u.len);
  }
  const int status = Transfer(fd, msgs, bus.retries);
  if (status != 0) return status;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if ((user->msgs[i].flags & I2C_M_RD) && !msgs[i].data.empty())
      memcpy(user->msgs[i].buf, msgs[i].data.data(), msgs[i].data.size());
  }
  return static_cast<int>(msgs.size());
}

// ------------------------------------------------------------ the ioctls

int BusIoctl(int fd, unsigned long request, unsigned long arg) {
  OpenBus bus;
  {
    std::lock_guard<std::mutex> hold(gLock);
    bus = Buses()[fd];
  }
  int result = 0;
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      if (((bus.flags & kClientTen) == 0 && arg > 0x7F) || arg > 0x3FF) return -EINVAL;
      bus.address = static_cast<unsigned>(arg);
      break;
    case I2C_TENBIT: bus.flags = arg ? (bus.flags | kClientTen) : (bus.flags & ~kClientTen); break;
    case I2C_PEC: bus.flags = arg ? (bus.flags | kClientPec) : (bus.flags & ~kClientPec); break;
    case I2C_FUNCS:
      if (arg == 0) return -EFAULT;
      *reinterpret_cast<unsigned long*>(arg) = kFunctionality;
      return 0;
    case I2C_RETRIES:
      if (arg > INT_MAX) return -EINVAL;
      bus.retries = arg;
      break;
    case I2C_TIMEOUT:
      if (arg > INT_MAX) return -EINVAL;
      bus.timeout10ms = arg;
      break;
    case I2C_RDWR: return RdwrIoctl(fd, bus, reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg));
    case I2C_SMBUS: return SmbusIoctl(fd, bus, reinterpret_cast<const i2c_smbus_ioctl_data*>(arg));
    default: return -ENOTTY;
  }
  std::lock_guard<std::mutex> hold(gLock);
  Buses()[fd] = bus;
  return result;
}

OpenBus BusOf(int fd) {
  std::lock_guard<std::mutex> hold(gLock);
  return Buses()[fd];
}

// read()/write() on the bus: one message of at most 8192 bytes to the address set.
ssize_t BusReadWrite(int fd, void* buffer, size_t count, bool read) {
  if (count > i2csock::kMaxMessageLength) count = i2csock::kMaxMessageLength;
  const OpenBus bus = BusOf(fd);
  std::vector<Msg> msgs;
  if (read) msgs.push_back(Read(bus.address, bus.flags, count));
  else
    msgs.push_back(Write(bus.address, bus.flags,
                         std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + count)));
  const int status = Transfer(fd, msgs, bus.retries);
  if (status != 0) {
    errno = -status;
    return -1;
  }
  if (read && !msgs[0].data.empty()) memcpy(buffer, msgs[0].data.data(), msgs[0].data.size());
  return static_cast<ssize_t>(count);
}

int OpenWith(const char* name, const char* path, int flags, mode_t mode) {
  if (IsSimulatedBus(path)) return ConnectBus();
  return Next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

int OpenAtWith(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  if (IsSimulatedBus(path)) return ConnectBus();
  return Next<int (*)(int, const char*, int, ...)>(name)(dirfd, path, flags, mode);
}

mode_t ModeArgument(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenWith("open", path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenWith("open64", path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenAtWith("openat", dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenAtWith("openat64", dirfd, path, flags, mode);
}

// The fortified forms (-D_FORTIFY_SOURCE) of a program built against glibc.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  if (IsSimulatedBus(path)) return ConnectBus();
  return Next<int (*)(const char*, int)>("__open_2")(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  if (IsSimulatedBus(path)) return ConnectBus();
  return Next<int (*)(const char*, int)>("__open64_2")(path, flags);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  const unsigned long arg = va_arg(ap, unsigned long);
  va_end(ap);
  static const IoctlFn next = Next<IoctlFn>("ioctl");
  if (!Tracked(fd)) return next(fd, request, arg);
  const int status = BusIoctl(fd, request, arg);
  if (status < 0) {
    errno = -status;
    return -1;
  }
  return status;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
  static const ReadFn next = Next<ReadFn>("read");
  if (!Tracked(fd)) return next(fd, buffer, count);
  return BusReadWrite(fd, buffer, count, true);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t count) {
  static const WriteFn next = Next<WriteFn>("write");
  if (!Tracked(fd)) return next(fd, buffer, count);
  return BusReadWrite(fd, const_cast<void*>(buffer), count, false);
}

__attribute__((visibility("default"))) int close(int fd) {
  {
    std::lock_guard<std::mutex> hold(gLock);
    Buses().erase(fd);
  }
  return RealClose()(fd);
}

}  // extern "C"
