/*
 * Answers framed I2C transfer requests from clients on a Unix stream socket, without blocking on
 * any of them. The owner polls the descriptors from addPollFds() and then calls serve(), which
 * accepts, reads bytes into a client's input buffer, cuts out whole frames, decodes them, hands
 * the messages to the transfer callback and sends the reply. A client has at most one reply
 * outstanding: until it is fully sent, nothing more is read from or run for that client. Opening
 * the listening socket is a separate function driven by a rules struct, and it replaces a socket
 * file only when nobody answers on it.
 */
#include "i2c_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "i2c_socket_protocol.h"

namespace simapp {

using sim::HostProcessor;

// Body layout: a 4-byte prefix (type, message count, two zero bytes), then all message headers,
// then the bytes of the write messages in message order. Reads contribute no bytes, only a length.
// Returns 0 or a negative errno; use the messages only on 0, since after -EINVAL the vector can
// still hold those decoded before the bad one.
int DecodeTransferRequest(const uint8_t* body, size_t size, std::vector<HostProcessor::Message>* messages) {
  messages->clear();
  if (size < 4 || body[0] != i2csock::kTransfer || body[2] != 0 || body[3] != 0) return -EINVAL;
  const size_t count = body[1];
  if (count == 0 || count > i2csock::kMaxMessages) return -EINVAL;
  const size_t headers = 4 + count * i2csock::kMessageHeaderSize;
  if (size < headers) return -EINVAL;
  size_t data = headers;
  int unsupported = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* h = body + 4 + i * i2csock::kMessageHeaderSize;
    const uint16_t address = i2csock::Get16(h), flags = i2csock::Get16(h + 2), length = i2csock::Get16(h + 4);
    if (address > 0x7F || length > i2csock::kMaxMessageLength || i2csock::Get16(h + 6) != 0) return -EINVAL;
    const bool read = (flags & i2csock::kFlagRead) != 0;
    // An unknown flag is only remembered, so that a body which is also malformed further on gets
    // -EINVAL rather than -EOPNOTSUPP.
    if ((flags & ~(i2csock::kFlagRead | i2csock::kFlagCountFirst)) != 0) unsupported = -EOPNOTSUPP;
    HostProcessor::Message m;
    m.address7 = static_cast<uint8_t>(address);
    m.read = read;
    if ((flags & i2csock::kFlagCountFirst) != 0) {
      if (!read) return -EINVAL;
      m.countFirst = true;
    }
    if (read) {
      m.length = length;
    } else {
      // The subtraction cannot wrap: data starts at headers, which is at most size, and grows only
      // by lengths that passed this test.
      if (size - data < length) return -EINVAL;
      m.data.assign(body + data, body + data + length);
      data += length;
    }
    messages->push_back(std::move(m));
  }
  // Bytes left over after the last write are an error too: the body must be used up exactly.
  if (data != size) return -EINVAL;
  if (unsupported != 0) messages->clear();
  return unsupported;
}

namespace {

// The announced length covers the status word as well as the data: 3 data bytes give a length of
// 7. A negative errno travels as its 32-bit two's complement, so -5 is sent as 0xFFFFFFFB.
std::vector<uint8_t> Reply(int status, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame(i2csock::kHeaderSize + 4 + data.size());
  i2csock::Put32(frame.data(), i2csock::kMagic);
  i2csock::Put32(frame.data() + 4, static_cast<uint32_t>(4 + data.size()));
  i2csock::Put32(frame.data() + 8, static_cast<uint32_t>(status));
  std::copy(data.begin(), data.end(), frame.begin() + i2csock::kHeaderSize + 4);
  return frame;
}

// What a connection attempt to an existing socket found, without waiting
// on a server that does not take it (a connect() that blocks on a full
// listen queue would hang this start for as long as the other stays busy).
enum class Probe { Answered, Busy, NoOne, Failed };

// The caller has already checked that the path fits sun_path, so the snprintf does not cut it
// short.
Probe ProbeSocket(const std::string& path, int* error) {
  *error = 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return Probe::Failed;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  Probe found = Probe::Answered;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == EINPROGRESS) {
      // Not what a local socket does today, but bounded all the same.
      pollfd p{fd, POLLOUT, 0};
      socklen_t len = sizeof e;
      // A timeout or a failed query counts as EAGAIN and so as Busy, which keeps the caller from
      // removing a socket that may be in use.
      e = poll(&p, 1, 200) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 ? e : EAGAIN;
    }
    if (e == 0) found = Probe::Answered;
    else if (e == EAGAIN || e == EWOULDBLOCK) found = Probe::Busy;  // listening, its queue full
    else if (e == ECONNREFUSED || e == ENOENT) found = Probe::NoOne;
    else found = Probe::Failed;
    *error = e;
  }
  ::close(fd);
  return found;
}

}  // namespace

I2cSocketServer::~I2cSocketServer() { close(); }

// Returns a non-blocking listening descriptor that the caller owns, or -1 with *error set.
int ListenOnUnixSocket(const std::string& path, const UnixSocketRules& rules, std::string* error) {
  sockaddr_un addr{};
  // One byte of sun_path is kept for the terminating NUL, which the memcpy below copies along with
  // the path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "socket path '" + path + "' is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
             " characters";
    return -1;
  }
  const size_t slash = path.rfind('/');
  // "/run/x/s" gives "/run/x", "/s" gives "/", and a bare "s" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (rules.makeDirectory && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return -1;
  }
  if (rules.makeDirectory || rules.ownDirectory) {
    // The directory may be under /tmp: it must be ours and closed to others.
    struct stat d {};
    // lstat() does not follow a symbolic link, so a link in place of the directory is refused.
    // Only the write bits of group and others count: mode 0755 passes, 0775 does not.
    if (lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != geteuid() ||
        (d.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *error = dir + " is not a directory of this user's, closed to others";
      return -1;
    }
  }
  const std::string another = " (give another with " + rules.option + " PATH)";
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    int probeError = 0;
    // Only NoOne goes on to the unlink; with the other results the file stays, as removing it
    // could cut a running server off from new clients.
    switch (ProbeSocket(path, &probeError)) {
      case Probe::Answered: *error = path + " is served by another board-sim" + another; return -1;
      case Probe::Busy: *error = path + " is served by another board-sim, whose clients fill it" + another; return -1;
      case Probe::Failed:
        *error = "cannot tell whether another board-sim serves " + path + ": " + std::strerror(probeError);
        return -1;
      case Probe::NoOne:
        unlink(path.c_str());  // left by a board-sim that has ended
        break;
    }
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Only this user may connect: the socket file is made with mode 0600.
  const mode_t oldMask = umask(0177);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(oldMask);
  if (!bound || ::listen(fd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool I2cSocketServer::listen(const std::string& path, bool makeDirectory, std::string* error) {
  // Closing first means that a failed listen() leaves the server not listening, with its former
  // clients gone.
  close();
  UnixSocketRules rules;
  rules.makeDirectory = makeDirectory;
  rules.option = "--i2c-socket";
  const int fd = ListenOnUnixSocket(path, rules, error);
  if (fd < 0) return false;
  listenFd_ = fd;
  path_ = path;
  return true;
}

void I2cSocketServer::close() {
  for (Client& c : clients_) ::close(c.fd);
  clients_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    // Done only while listening, so a second close() cannot remove a file that someone else has
    // since made at this path.
    unlink(path_.c_str());
  }
}

void I2cSocketServer::addPollFds(std::vector<pollfd>* fds) const {
  if (listenFd_ < 0) return;
  // With the table full the listener is left out: a connection nobody accepts would keep it
  // readable and make poll() return at once every time.
  if (clients_.size() < kMaxClients) fds->push_back({listenFd_, POLLIN, 0});
  for (const Client& c : clients_) {
    // A client whose reply waits is not read from until it has taken it.
    fds->push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
  }
}

void I2cSocketServer::accept() {
  while (clients_.size() < kMaxClients) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Client c;
    c.fd = fd;
    clients_.push_back(std::move(c));
  }
}

bool I2cSocketServer::receive(Client& c) {
  // Requests behind an unsent reply stay in the kernel's buffer, so a client that does not read
  // its replies cannot make the input grow.
  if (!c.out.empty()) return true;
  // Never more than one frame's worth waits: the frame check below drops a
  // client that announces more.
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c.in.insert(c.in.end(), buffer, buffer + n);
      if (c.in.size() >= i2csock::kHeaderSize + i2csock::kMaxBody) return true;
      continue;
    }
    if (n == 0) return false;  // gone, perhaps inside a frame: nothing of it is run
    // EAGAIN is the normal end, everything that had arrived being read; false makes serve() drop
    // the client.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

// Runs at most one transfer per call, because a filled c.out ends the loop; serve() calls again
// once the reply is sent.
void I2cSocketServer::handleFrames(Client& c, const Transfer& transfer) {
  while (c.out.empty() && !c.closeAfterReply && c.in.size() >= i2csock::kHeaderSize) {
    const uint32_t magic = i2csock::Get32(c.in.data()), length = i2csock::Get32(c.in.data() + 4);
    // After a bad magic or length the start of the next frame is unknown, so the connection ends
    // once the error reply is out. A frame with a bad body has a known end, and its connection
    // goes on.
    if (magic != i2csock::kMagic || length > i2csock::kMaxBody) {
      c.out = Reply(-EPROTO, {});
      c.closeAfterReply = true;
      c.in.clear();
      return;
    }
    if (c.in.size() < i2csock::kHeaderSize + length) return;  // the rest is on its way
    std::vector<HostProcessor::Message> messages;
    const int decoded = DecodeTransferRequest(c.in.data() + i2csock::kHeaderSize, length, &messages);
    // The messages own copies of their bytes, so the frame can go before the transfer runs.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(i2csock::kHeaderSize + length));
    if (decoded != 0) {
      c.out = Reply(decoded, {});
      return;
    }
    HostProcessor::Result result;
    try {
      result = transfer(std::move(messages));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "board-sim: host I2C socket: %s\n", e.what());
      // An exception from the transfer costs this client an -EIO reply and does not leave serve(),
      // which would otherwise stay marked as serving.
      result.status = -EIO;
      result.data.clear();
    }
    ++served_;
    c.out = Reply(result.status, result.ok() ? result.data : std::vector<uint8_t>{});
    c.outSent = 0;
  }
}

bool I2cSocketServer::flush(Client& c) {
  while (c.outSent < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a vanished client into an error return; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.outSent += static_cast<size_t>(n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  c.out.clear();
  c.outSent = 0;
  // False after the last byte of a final error reply, which is how serve() comes to close that
  // connection.
  return !c.closeAfterReply;
}

void I2cSocketServer::serve(const Transfer& transfer) {
  // A call from inside a transfer returns at once; running it would change clients_ under the
  // reference held by the outer loop.
  if (listenFd_ < 0 || serving_) return;
  serving_ = true;
  accept();
  // By index: a transfer runs the board, and nothing it does adds clients.
  for (size_t i = 0; i < clients_.size();) {
    Client& c = clients_[i];
    bool keep = receive(c);
    // Every whole request that has arrived, as long as the client takes the replies.
    while (keep) {
      // With a reply still waiting from an earlier call this does nothing and the flush below
      // resumes it. Once that is sent, the next pass takes up frames already buffered, for which
      // poll() would report nothing.
      handleFrames(c, transfer);
      if (c.out.empty()) break;
      keep = flush(c);
      if (!c.out.empty()) break;  // the client has not taken all of it yet
    }
    if (keep) {
      ++i;
    } else {
      ::close(c.fd);
      // The next client moves into slot i, so i does not advance here.
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  serving_ = false;
}

}  // namespace simapp
