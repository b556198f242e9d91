// The host I2C bus socket's frame decoder (sim/app/i2c_socket.*), fed a
// byte stream on a real Unix socket connection in chunks of chosen sizes,
// as a client of the preload library or any other program might send it.
// The stream is also read by a model of the wire format written here, from
// its description: a frame with a wrong magic or a body over the limit
// gets a reply with -EPROTO and the connection ends; a request that is not
// sound gets -EINVAL (-EOPNOTSUPP for flags the adapter lacks), as i2c-dev
// answers such an I2C_RDWR: no messages or more than 42, an address over
// 0x7F, a message over 8192 bytes, a count-first write, reserved fields
// set, write data that does not fill the body exactly; a sound request is
// run (here by a stand-in for the bus that records what it is asked and
// reads a pattern) and gets status 0 and its bytes. The replies must be
// exactly the model's, in order: none misaligned, none missing, none
// extra; the transfers run must be exactly the requests the model found
// sound, with their messages; a frame cut off by the client's end is
// never run.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "i2c_socket.h"
#include "i2c_socket_protocol.h"

namespace {

using sim::HostProcessor;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// What the stand-in bus reads for message `m` of transfer `t`: a pattern,
// and for a count-first read a count of 1-32 and as many bytes.
Bytes ReadPattern(size_t t, size_t m, const HostProcessor::Message& msg) {
  Bytes out;
  const size_t n = msg.countFirst ? 1 + (t + m) % 32 : msg.length;
  if (msg.countFirst) out.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(t * 31 + m * 7 + i));
  return out;
}

std::string Describe(const std::vector<HostProcessor::Message>& ms) {
  std::string s;
  for (const auto& m : ms) {
    s += std::to_string(m.address7) + (m.read ? (m.countFirst ? "R+" : "R") : "W") + std::to_string(m.length) + "/" +
         std::to_string(m.data.size()) + ":";
    for (uint8_t b : m.data) s += std::to_string(b) + ",";
    s += " ";
  }
  return s;
}

// ---- the model
struct Expected {
  Bytes replies;
  std::vector<std::string> transfers;  // Describe() of each transfer run
};

void PutReply(Bytes* out, int32_t status, const Bytes& data) {
  const uint32_t length = static_cast<uint32_t>(4 + data.size());
  const uint32_t words[3] = {0x32495342u, length, static_cast<uint32_t>(status)};
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  out->insert(out->end(), data.begin(), data.end());
}

// The status of a request body, and its messages when sound.
int32_t Request(const uint8_t* b, size_t size, std::vector<HostProcessor::Message>* ms) {
  ms->clear();
  if (size < 4 || b[0] != 1 || b[2] != 0 || b[3] != 0) return -EINVAL;
  const size_t count = b[1];
  if (count < 1 || count > 42 || size < 4 + 8 * count) return -EINVAL;
  size_t at = 4 + 8 * count;
  bool unsupported = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* h = b + 4 + 8 * i;
    const uint16_t address = Le16(h), flags = Le16(h + 2), length = Le16(h + 4);
    if (address > 0x7F || length > 8192 || Le16(h + 6) != 0) return -EINVAL;
    HostProcessor::Message m;
    m.address7 = static_cast<uint8_t>(address);
    m.read = (flags & 0x0001) != 0;
    m.countFirst = (flags & 0x0400) != 0;
    if (m.countFirst && !m.read) return -EINVAL;
    unsupported |= (flags & ~0x0401) != 0;
    if (m.read) {
      m.length = length;
    } else {
      if (size - at < length) return -EINVAL;
      m.data.assign(b + at, b + at + length);
      at += length;
    }
    ms->push_back(m);
  }
  if (at != size) return -EINVAL;
  if (unsupported) {
    ms->clear();
    return -EOPNOTSUPP;
  }
  return 0;
}

Expected Model(const Bytes& stream) {
  Expected e;
  size_t at = 0;
  while (stream.size() - at >= 8) {
    const uint32_t magic = Le32(&stream[at]), length = Le32(&stream[at + 4]);
    if (magic != 0x32495342u || length > i2csock::kMaxBody) {
      PutReply(&e.replies, -EPROTO, {});
      break;
    }
    if (stream.size() - at - 8 < length) break;  // cut off by the end: never run
    std::vector<HostProcessor::Message> ms;
    const int32_t status = Request(&stream[at + 8], length, &ms);
    at += 8 + length;
    if (status != 0) {
      PutReply(&e.replies, status, {});
      continue;
    }
    Bytes data;
    const size_t t = e.transfers.size();
    for (size_t m = 0; m < ms.size(); ++m) {
      if (!ms[m].read) continue;
      const Bytes r = ReadPattern(t, m, ms[m]);
      data.insert(data.end(), r.begin(), r.end());
    }
    e.transfers.push_back(Describe(ms));
    PutReply(&e.replies, 0, data);
  }
  return e;
}

// ---- the server and a client
struct Rig {
  std::string dir;
  std::string path;
  simapp::I2cSocketServer server;
  Rig() {
    char name[] = "/tmp/i2c-socket-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) Finding("no scratch directory");
    dir = name;
    path = dir + "/i2c.sock";
    std::string error;
    if (!server.listen(path, false, &error)) Finding("listen: " + error);
  }
  ~Rig() {
    server.close();
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

Rig& TheRig() {
  static Rig* rig = [] {
    auto* r = new Rig;
    std::atexit([] { delete &TheRig(); });
    return r;
  }();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return -1;
  const size_t chunk = 1 + data[0] % 64 * (data[0] & 0x80 ? 97 : 1);
  const Bytes stream(data + 1, data + size);
  const Expected expected = Model(stream);

  Rig& rig = TheRig();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    Finding(std::string("connect: ") + std::strerror(errno));

  std::vector<std::string> transfers;
  const simapp::I2cSocketServer::Transfer transfer = [&transfers](std::vector<HostProcessor::Message> ms) {
    HostProcessor::Result r;
    const size_t t = transfers.size();
    for (size_t m = 0; m < ms.size(); ++m) {
      if (!ms[m].read) continue;
      const Bytes b = ReadPattern(t, m, ms[m]);
      r.data.insert(r.data.end(), b.begin(), b.end());
    }
    transfers.push_back(Describe(ms));
    return r;
  };
  // The server takes the connection first, also one that sends nothing:
  // one left in the listen queue would fill it over the inputs.
  rig.server.serve(transfer);
  Bytes replies;
  uint8_t buffer[65536];
  const auto take = [&] {
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return n == 0;  // true: the server has closed
      replies.insert(replies.end(), buffer, buffer + n);
    }
  };
  size_t sent = 0;
  bool closed = false;
  for (int idle = 0; sent < stream.size() && !closed && idle < 1000;) {
    const ssize_t n = send(fd, stream.data() + sent, std::min(chunk, stream.size() - sent), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n), idle = 0;
    else if (errno == EPIPE || errno == ECONNRESET) closed = true;
    else ++idle;
    rig.server.serve(transfer);
    closed |= take();
  }
  shutdown(fd, SHUT_WR);
  for (int i = 0; i < 1000 && !closed && rig.server.clients() > 0; ++i) {
    rig.server.serve(transfer);
    closed |= take();
  }
  closed |= take();
  close(fd);
  for (int i = 0; i < 10 && rig.server.clients() > 0; ++i) rig.server.serve(transfer);
  if (rig.server.clients() != 0) Finding("the server keeps a client that has gone");

  if (replies != expected.replies) {
    size_t i = 0;
    while (i < replies.size() && i < expected.replies.size() && replies[i] == expected.replies[i]) ++i;
    Finding("replies differ from byte " + std::to_string(i) + ": got " + std::to_string(replies.size()) +
            " bytes, expected " + std::to_string(expected.replies.size()));
  }
  if (transfers != expected.transfers)
    Finding("transfers run: " + std::to_string(transfers.size()) + ", expected " +
            std::to_string(expected.transfers.size()));
  return 0;
}
