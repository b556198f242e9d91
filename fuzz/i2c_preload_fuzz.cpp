// The i2c-dev preload library (tools/i2c_preload) through the calls it
// interposes, as a program on the host uses /dev/i2c-1: I2C_SLAVE,
// I2C_RDWR with any message count, lengths and flags (count-first reads
// with any count prefix), read() and write() of any length, SMBus block
// reads and I2C_FUNCS, against a stand-in for board-sim's socket whose
// replies the input chooses too: sound ones, error statuses, a wrong
// magic, a length over the limit, a reply a byte short, and any count
// byte for a count-first read. The library is loaded from its own copy,
// built with the fuzzer's instrumentation (dlopen, local: it interposes
// nothing in this process).
//
// The calls must keep the kernel's errno rules for i2c-dev: EINVAL for an
// address over 0x7F, no messages or more than 42, a message over 8192
// bytes, a count-first read without room for the largest block; nothing
// of such a call reaches the bus. A call the bus answered must return what
// that answer says: the status as errno, or exactly the bytes of that
// reply (never another's: no reply may be taken for a later request); a
// count-first read whose count is 0 or over 32 fails with EPROTO, and no
// call writes past the caller's buffer. read() and write() move at most
// 8192 bytes.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- the library's entry points
struct Library {
  int (*open)(const char*, int, ...);
  int (*ioctl)(int, unsigned long, ...);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  int (*close)(int);
};

template <typename F>
F Symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (p == nullptr) Finding(std::string("the preload library has no ") + name);
  return reinterpret_cast<F>(p);
}

Library& Lib() {
  static Library lib = [] {
    // Beside this program (fuzz/build.sh's $OUT), else where the build put it.
    char self[PATH_MAX] = {};
    std::string path = I2C_PRELOAD_FUZZED;
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
      std::string beside(self);
      beside = beside.substr(0, beside.rfind('/') + 1) + "libi2c-preload-fuzzed.so";
      if (access(beside.c_str(), R_OK) == 0) path = beside;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) Finding(std::string("dlopen: ") + dlerror());
    return Library{Symbol<int (*)(const char*, int, ...)>(h, "open"),
                   Symbol<int (*)(int, unsigned long, ...)>(h, "ioctl"),
                   Symbol<ssize_t (*)(int, void*, size_t)>(h, "read"),
                   Symbol<ssize_t (*)(int, const void*, size_t)>(h, "write"), Symbol<int (*)(int)>(h, "close")};
  }();
  return lib;
}

// ---- the stand-in for board-sim's socket
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint32_t kMagic = 0x32495342u;
constexpr uint32_t kMaxBody = 4 + 42 * (8 + 8192);

enum class Kind { Sound, Status, BadMagic, TooLong, Short };

// What the stand-in answered to one request.
struct Answer {
  Kind kind = Kind::Sound;
  int status = 0;
  std::vector<Bytes> reads;  // per read message: the bytes its reply holds (count byte included)
  bool badCount = false;     // a count-first read got a count of 0 or over 32
};

struct Server {
  int listenFd = -1;
  std::string path;
  // Per input: the reply choices, and what was answered.
  std::mutex lock;
  Bytes choices;
  size_t next = 0;
  std::vector<Answer> answers;

  uint8_t choice() { return next < choices.size() ? choices[next++] : 0; }

  void serveOne(int fd) {
    for (size_t request = 0;; ++request) {
      uint8_t header[8];
      if (recv(fd, header, 8, MSG_WAITALL) != 8) return;
      const uint32_t length = Le32(header + 4);
      if (Le32(header) != kMagic || length > kMaxBody) Finding("the library sent a malformed frame");
      Bytes body(length);
      if (length > 0 && recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return;
      if (length < 4 || body[0] != 1 || body[1] == 0 || body[1] > 42 || length < 4u + 8u * body[1])
        Finding("the library sent a malformed request");
      Answer a;
      Bytes reply;
      {
        std::lock_guard<std::mutex> hold(lock);
        const uint8_t c = choice();
        a.kind = c % 8 < 4 ? Kind::Sound : static_cast<Kind>(c % 8 - 3);
        Bytes data;
        for (size_t m = 0; m < body[1]; ++m) {
          const uint8_t* h = body.data() + 4 + 8 * m;
          const uint16_t flags = Le16(h + 2), len = Le16(h + 4);
          if ((flags & I2C_M_RD) == 0) continue;
          Bytes r;
          size_t n = len;
          if (flags & I2C_M_RECV_LEN) {
            const uint8_t count = choice();
            a.badCount |= count == 0 || count > 32;
            r.push_back(count);
            n = count;
          }
          for (size_t i = 0; i < n; ++i) r.push_back(static_cast<uint8_t>(answers.size() * 37 + m * 11 + i));
          data.insert(data.end(), r.begin(), r.end());
          a.reads.push_back(r);
        }
        switch (a.kind) {
          case Kind::Sound: break;
          case Kind::Status: a.status = -static_cast<int>(1 + c / 8 % 120); break;
          case Kind::Short:
            if (data.empty()) a.kind = Kind::Sound;
            else data.pop_back();
            break;
          default: break;
        }
        const bool ok = a.kind == Kind::Sound || a.kind == Kind::Short;
        if (!ok) data.assign(4 + c % 16, static_cast<uint8_t>(0xA5));  // a body that must not be taken for a reply
        Put32(&reply, a.kind == Kind::BadMagic ? 0x12345678u : kMagic);
        Put32(&reply, a.kind == Kind::TooLong ? kMaxBody + 1 : static_cast<uint32_t>(4 + data.size()));
        Put32(&reply, static_cast<uint32_t>(a.status));
        reply.insert(reply.end(), data.begin(), data.end());
        answers.push_back(a);
      }
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }
};

Server& TheServer() {
  static Server* s = [] {
    auto* made = new Server;
    char dir[] = "/tmp/i2c-preload-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) Finding("no scratch directory");
    made->path = std::string(dir) + "/i2c.sock";
    made->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", made->path.c_str());
    if (bind(made->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(made->listenFd, 4) != 0)
      Finding(std::string("listen: ") + std::strerror(errno));
    setenv("BOARD_SIM_I2C_SOCKET", made->path.c_str(), 1);
    setenv("BOARD_SIM_I2C_BUS", "1", 1);
    static std::string dirName = dir;
    std::atexit([] {
      unlink(TheServer().path.c_str());
      rmdir(dirName.c_str());
    });
    return made;
  }();
  return *s;
}

// ---- the checks
struct Call {
  size_t answersBefore;
};

size_t Answered() {
  Server& s = TheServer();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.answers.size();
}

Answer LastAnswer() {
  Server& s = TheServer();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.answers.back();
}

std::string Errno(int e) { return std::to_string(e) + " (" + std::strerror(e) + ")"; }

// A call the kernel's rules refuse: -1 with `e`, and nothing on the bus.
void ExpectRefused(const char* what, long result, int e, int expected, size_t before) {
  if (result != -1 || e != expected)
    Finding(std::string(what) + ": returned " + std::to_string(result) + " errno " + Errno(e) + ", expected -1 " +
            Errno(expected));
  if (Answered() != before) Finding(std::string(what) + ": a refused call reached the bus");
}

// A call that reached the bus: what its answer says. True when it succeeded.
bool ExpectAnswered(const char* what, long result, int e, size_t before, bool broken) {
  if (Answered() != before + 1) {
    // A connection the library gave up on after a malformed reply: EIO at once.
    if (broken && Answered() == before && result == -1 && e == EIO) return false;
    Finding(std::string(what) + ": " + std::to_string(Answered() - before) + " requests on the bus, expected one");
  }
  const Answer a = LastAnswer();
  int expected = 0;
  if (a.kind == Kind::Status) expected = -a.status;
  else if (a.kind != Kind::Sound) expected = EIO;
  else if (a.badCount) expected = EPROTO;
  if (expected == 0) {
    if (result < 0) Finding(std::string(what) + ": failed with " + Errno(e) + " on a sound reply");
    return true;
  }
  // A short reply with a bad count: either fault may be found first.
  const bool either = a.kind == Kind::Short && a.badCount && (e == EIO || e == EPROTO);
  if (result != -1 || (e != expected && !either))
    Finding(std::string(what) + ": returned " + std::to_string(result) + " errno " + Errno(e) + ", expected " +
            Errno(expected));
  return false;
}

void ExpectBytes(const char* what, const uint8_t* got, const Bytes& expected) {
  if (!expected.empty() && std::memcmp(got, expected.data(), expected.size()) != 0)
    Finding(std::string(what) + ": the bytes are not those of its own reply");
}

struct In {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
  uint16_t next16() { return static_cast<uint16_t>(next() | next() << 8); }
};

size_t Length(In& in) {
  const uint8_t v = in.next();
  static constexpr size_t kSpecial[] = {0, 8192, 8193, 65535, 33, 34, 300, 4096};
  return (v & 0x80) ? kSpecial[v & 7] : v % 48;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheServer();
  Lib();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return -1;
  Server& server = TheServer();
  Library& lib = Lib();
  // The first part of the input: the server's choices; the rest: the calls.
  const size_t split = 1 + data[0] % 32;
  {
    std::lock_guard<std::mutex> hold(server.lock);
    server.choices.assign(data + 1, data + std::min(size, 1 + split));
    server.next = 0;
    server.answers.clear();
  }
  std::thread serving([&server] {
    const int fd = accept4(server.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    server.serveOne(fd);
    ::close(fd);
  });
  const int fd = lib.open("/dev/i2c-1", O_RDWR);
  if (fd < 0) Finding(std::string("open /dev/i2c-1: ") + std::strerror(errno));
  In in{data, size, std::min(size, 1 + split)};
  bool broken = false;  // a malformed reply went out: the library may give up the connection
  for (int op = 0; op < 24 && in.more(); ++op) {
    const uint8_t code = in.next();
    const size_t before = Answered();
    switch (code % 6) {
      case 0: {  // I2C_SLAVE
        const unsigned long address = (code & 0x80) ? in.next16() : in.next() % 0x80;
        errno = 0;
        const int r = lib.ioctl(fd, I2C_SLAVE, address);
        const int e = errno;
        if (address > 0x7F) ExpectRefused("I2C_SLAVE", r, e, EINVAL, before);
        else if (r != 0) Finding("I2C_SLAVE " + std::to_string(address) + " failed with " + Errno(e));
        break;
      }
      case 1: {  // I2C_RDWR
        const size_t count = (code & 0x80) ? 40 + in.next() % 6 : in.next() % 5;
        std::vector<i2c_msg> msgs(count);
        std::vector<Bytes> buffers(count);
        int refused = 0;
        for (size_t i = 0; i < count; ++i) {
          const uint8_t f = in.next();
          i2c_msg& m = msgs[i];
          m.addr = static_cast<uint16_t>(in.next() % 0x80);
          m.flags = static_cast<uint16_t>(((f & 1) ? I2C_M_RD : 0) | ((f & 2) ? I2C_M_RECV_LEN : 0));
          const size_t len = Length(in);
          m.len = static_cast<uint16_t>(len);
          buffers[i].assign(len, 0);
          for (auto& b : buffers[i]) b = in.next();
          if (m.flags & I2C_M_RECV_LEN && len > 0) buffers[i][0] = (f & 4) ? in.next() : 1;
          m.buf = len > 0 ? buffers[i].data() : nullptr;
          if (refused == 0 && len > 8192) refused = EINVAL;
          if (refused == 0 && (m.flags & I2C_M_RECV_LEN)) {
            if (!(m.flags & I2C_M_RD) || len < 1 || buffers[i][0] < 1 || len < buffers[i][0] + 32u) refused = EINVAL;
            else if (buffers[i][0] != 1) refused = EOPNOTSUPP;  // this adapter: no PEC byte behind a block
          }
        }
        if (count == 0 || count > 42) refused = EINVAL;
        i2c_rdwr_ioctl_data rq{msgs.data(), static_cast<__u32>(count)};
        // The buffers are the caller's own: exactly their lengths (ASan sees a write past one).
        std::vector<std::unique_ptr<uint8_t[]>> own(count);
        for (size_t i = 0; i < count; ++i) {
          if (msgs[i].len == 0) continue;
          own[i].reset(new uint8_t[msgs[i].len]);
          std::memcpy(own[i].get(), buffers[i].data(), msgs[i].len);
          msgs[i].buf = own[i].get();
        }
        errno = 0;
        const int r = lib.ioctl(fd, I2C_RDWR, &rq);
        const int e = errno;
        if (refused != 0) {
          ExpectRefused("I2C_RDWR", r, e, refused, before);
          break;
        }
        if (!ExpectAnswered("I2C_RDWR", r, e, before, broken)) break;
        if (r != static_cast<int>(count)) Finding("I2C_RDWR returned " + std::to_string(r));
        const Answer a = LastAnswer();
        size_t k = 0;
        for (size_t i = 0; i < count; ++i) {
          if (!(msgs[i].flags & I2C_M_RD)) continue;
          ExpectBytes("I2C_RDWR", msgs[i].buf, a.reads.at(k++));
        }
        break;
      }
      case 2:
      case 3: {  // read() or write() of any length
        const bool reading = code % 6 == 2;
        const size_t n = Length(in);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[n + 1]);
        std::memset(buffer.get(), 0x5A, n + 1);
        errno = 0;
        const ssize_t r = reading ? lib.read(fd, buffer.get(), n) : lib.write(fd, buffer.get(), n);
        const int e = errno;
        if (!ExpectAnswered(reading ? "read" : "write", r, e, before, broken)) break;
        if (static_cast<size_t>(r) != std::min<size_t>(n, 8192))
          Finding(std::string(reading ? "read" : "write") + " of " + std::to_string(n) + " returned " +
                  std::to_string(r));
        if (reading) ExpectBytes("read", buffer.get(), LastAnswer().reads.at(0));
        break;
      }
      case 4: {  // SMBus block read
        i2c_smbus_data block{};
        i2c_smbus_ioctl_data rq{I2C_SMBUS_READ, in.next(), I2C_SMBUS_BLOCK_DATA, &block};
        errno = 0;
        const int r = lib.ioctl(fd, I2C_SMBUS, &rq);
        const int e = errno;
        if (!ExpectAnswered("SMBus block read", r, e, before, broken)) break;
        ExpectBytes("SMBus block read", block.block, LastAnswer().reads.at(0));
        break;
      }
      case 5: {  // I2C_FUNCS
        unsigned long funcs = 0;
        if (lib.ioctl(fd, I2C_FUNCS, &funcs) != 0 || (funcs & I2C_FUNC_I2C) == 0) Finding("I2C_FUNCS");
        break;
      }
    }
    if (Answered() != before) {
      const Kind k = LastAnswer().kind;
      broken |= k == Kind::BadMagic || k == Kind::TooLong;
    }
  }
  lib.close(fd);
  serving.join();
  return 0;
}
