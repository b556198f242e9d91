// board-sim's front panel (--web [ADDR:]PORT): the page and its assets over
// HTTP/1.1, and a WebSocket at /ws that is a client of the control server
// (docs/web-panel.md).
//
// It runs in board-sim's own loop, never in a thread of its own: the loop
// polls addPollFds() and calls serve(), which does what has become ready
// and never waits. Each WebSocket connection is relayed through a socket
// pair whose other end the control server adopts as a client, so the page
// can do nothing the control protocol does not offer, within its limits.
//
// Refused, with a short text and nothing else done: a request without the
// token (in ?token= or the cookie the page sets), a Host that is not the
// address served (DNS rebinding), an Origin from elsewhere or a WebSocket
// upgrade without one (cross-site use), a path that is not the page, one of
// its assets or /ws (404), a method other than GET (405), and a head over
// kLongestHead or not HTTP (400, then the connection is closed).
#pragma once
#include <poll.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace simapp {

class ControlServer;

class WebServer {
 public:
  // A request head (request line and header fields) longer than this: 400.
  static constexpr size_t kLongestHead = 8 * 1024;
  // A WebSocket message longer than this closes the connection (1009): the
  // control protocol's longest request line.
  static constexpr size_t kLongestMessage = 64 * 1024;
  // HTTP connections at once (a WebSocket is also a client of the control
  // server, which takes ControlServer::kMaxClients); more wait to be accepted.
  static constexpr size_t kMaxConnections = 32;
  // The cookie the page gets, and the assets and /ws accept the token in.
  static constexpr const char* kCookie = "boardsim_token";

  explicit WebServer(ControlServer& control);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on "PORT", "ADDR:PORT" or "[ADDR6]:PORT" (ADDR 127.0.0.1 by
  // default, "localhost" for it; PORT 0: a free one) with a new random
  // token. False with the reason: a wrong address, an address of every
  // interface (0.0.0.0, ::: no Host to check against), or the port taken.
  bool listen(const std::string& where, std::string* error);
  // http://ADDR:PORT/?token=TOKEN, with the port listened on.
  std::string url() const;
  const std::string& token() const;

  void addPollFds(std::vector<pollfd>* fds) const;
  // How long the loop may wait without serve() (its timers: the time
  // limits of a request head and of a handshake); -1: no limit.
  int pollTimeoutMs() const;
  // Does what has become ready on every connection; never waits.
  void serve();
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simapp
