// The host's I2C bus on a Unix socket: any Linux program run with the
// preload library of tools/ (scripts/host-exec.sh) reaches the simulated
// board's host bus as /dev/i2c-1. Wire format: i2c_socket_protocol.h.
//
// The server never waits: serve() takes new clients, reads what has arrived
// and runs each complete request on the host processor, one at a time, in
// the order they came; replies go out as the client takes them. A client
// that sends garbage gets an error reply, one that vanishes mid-request is
// dropped, and neither disturbs the board or the other clients.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/host_processor.h"

namespace simapp {

// Decodes a request body into messages: 0, or the negative errno the reply
// carries (-EINVAL for a malformed request, -EOPNOTSUPP for flags this
// adapter does not have).
int DecodeTransferRequest(const uint8_t* body, size_t size, std::vector<sim::HostProcessor::Message>* messages);

// Where and how a board-sim socket listens.
struct UnixSocketRules {
  // Create the path's directory (mode 0700) when it is missing.
  bool makeDirectory = false;
  // The directory must be this user's and closed to others (always so when
  // it is made).
  bool ownDirectory = false;
  std::string option;  // the option that names another path, for messages
};
// Listens on a non-blocking Unix stream socket at `path`, its file of mode
// 0600. A socket file left by a board-sim that has ended is replaced; one
// that another board-sim serves, or any other file, is refused with the
// reason. The look at an existing socket never waits: a board-sim whose
// clients fill its slots and its listen queue is found busy at once. The
// descriptor, or -1 with the reason.
int ListenOnUnixSocket(const std::string& path, const UnixSocketRules& rules, std::string* error);

class I2cSocketServer {
 public:
  using Transfer = std::function<sim::HostProcessor::Result(std::vector<sim::HostProcessor::Message>)>;
  static constexpr size_t kMaxClients = 16;

  I2cSocketServer() = default;
  I2cSocketServer(const I2cSocketServer&) = delete;
  I2cSocketServer& operator=(const I2cSocketServer&) = delete;
  ~I2cSocketServer();

  // Listens on `path`. A socket file left by a board-sim that has ended is
  // replaced; one that another board-sim serves, or any other file, is
  // refused with the reason. The look at an existing socket never waits: a
  // board-sim whose clients fill its slots and its listen queue is found
  // busy at once. `makeDirectory`: create the path's directory
  // (mode 0700) when it is missing.
  bool listen(const std::string& path, bool makeDirectory, std::string* error);
  void close();
  bool listening() const { return listenFd_ >= 0; }
  const std::string& path() const { return path_; }

  // Adds the descriptors worth waiting for to `fds`.
  void addPollFds(std::vector<pollfd>* fds) const;
  // Serves whatever has arrived, without waiting for more. `transfer` runs
  // one request on the host's bus (it may run the board meanwhile); serve()
  // called again from inside it does nothing.
  void serve(const Transfer& transfer);

  size_t clients() const { return clients_.size(); }
  uint64_t requestsServed() const { return served_; }

 private:
  struct Client {
    int fd = -1;
    std::vector<uint8_t> in;   // received, not yet a whole frame
    std::vector<uint8_t> out;  // reply not yet taken by the client
    size_t outSent = 0;
    bool closeAfterReply = false;
  };
  int listenFd_ = -1;
  std::string path_;
  std::vector<Client> clients_;
  bool serving_ = false;
  uint64_t served_ = 0;

  void accept();
  // false: the client is gone (or is to be dropped).
  bool receive(Client& c);
  void handleFrames(Client& c, const Transfer& transfer);
  bool flush(Client& c);
};

}  // namespace simapp
