// The front panel's server: Boost.Beast (HTTP/1.1 and WebSocket) on a
// Boost.Asio io_context that board-sim's loop polls (io_context::poll()
// never waits; the loop's poll() waits on the descriptors that have an
// operation under way). Everything here runs in board-sim's one thread.
#include "web_server.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

#include "control_server.h"
#include "web_assets.h"

namespace simapp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::empty_body>;

// A request head must have come within this time (a client that sends it
// byte by byte holds a connection no longer).
constexpr auto kHeadTime = std::chrono::seconds(10);
// Opening and closing a WebSocket may take this long.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
// After a 400 the rest of what the client sent is read (and dropped) for a
// while, so the answer reaches it before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLongestLinger = 64 * 1024;
// Replies and events not yet taken by the page; past this the relay stops
// reading the control server's side, whose own limits then apply.
constexpr size_t kLargestPageBacklog = 1u << 20;
// The loop wakes this often while there are connections (their timers).
constexpr int kTimerPollMs = 50;

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compares two tokens in a time that does not tell how much of them matched.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each(name, value)` for every NAME=VALUE of a list split at `sep`.
template <typename F>
void ForEachPair(std::string_view list, char sep, const F& each) {
  while (!list.empty()) {
    const size_t end = std::min(list.find(sep), list.size());
    const std::string_view item = Trim(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) each(item.substr(0, eq), item.substr(eq + 1));
  }
}

bool IsParseError(const error_code& ec) {
  static const error_code anHttpError = http::make_error_code(http::error::bad_target);
  return ec.category() == anHttpError.category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

enum class Target { Page, Asset, Socket };

// What a request gets: a refusal (status and text), or what it asked for.
struct Verdict {
  http::status status = http::status::ok;
  std::string text;
  Target target = Target::Page;
  const WebAsset* asset = nullptr;
};

Verdict Refuse(http::status status, std::string text) {
  Verdict v;
  v.status = status;
  v.text = std::move(text);
  return v;
}

}  // namespace

struct WebServer::Impl {
  struct Session {
    virtual ~Session() = default;
    virtual void pollFds(std::vector<pollfd>* fds) = 0;
    virtual bool finished() const = 0;
    virtual void finish() = 0;
  };
  struct HttpSession;
  struct SocketSession;

  explicit Impl(ControlServer& c) : control(c) {}
  ~Impl() {
    error_code ec;
    acceptor.close(ec);
    for (auto& s : sessions) s->finish();
    // The aborted operations' handlers run (and let their sessions go).
    ioc.restart();
    ioc.poll();
    sessions.clear();
  }

  ControlServer& control;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  bool accepting = false;
  std::string token;
  std::string url;
  std::vector<std::string> hosts;  // Host values taken, lower case
  std::vector<std::shared_ptr<Session>> sessions;

  void accept();
  bool hostAllowed(std::string_view host) const {
    return std::find(hosts.begin(), hosts.end(), Lower(host)) != hosts.end();
  }
  bool originAllowed(std::string_view origin) const {
    const std::string o = Lower(origin);
    return o.rfind("http://", 0) == 0 && hostAllowed(std::string_view(o).substr(7));
  }
  bool tokenGiven(const Request& req, std::string_view query) const;
  Verdict judge(const Request& req) const;
};

bool WebServer::Impl::tokenGiven(const Request& req, std::string_view query) const {
  bool given = false;
  ForEachPair(query, '&', [&](std::string_view name, std::string_view value) {
    if (name == "token" && SameToken(value, token)) given = true;
  });
  const auto cookies = req.equal_range(http::field::cookie);
  for (auto field = cookies.first; field != cookies.second; ++field) {
    ForEachPair(View(field->value()), ';', [&](std::string_view name, std::string_view value) {
      if (name == kCookie && SameToken(value, token)) given = true;
    });
  }
  return given;
}

// The checks, in this order; the first that fails answers.
Verdict WebServer::Impl::judge(const Request& req) const {
  if (req.count(http::field::host) != 1 || !hostAllowed(View(req[http::field::host])))
    return Refuse(http::status::forbidden, "the Host is not the address this board is served on");
  const size_t origins = req.count(http::field::origin);
  if (origins > 1 || (origins == 1 && !originAllowed(View(req[http::field::origin]))))
    return Refuse(http::status::forbidden, "a page of another origin");
  if (req.method() != http::verb::get) return Refuse(http::status::method_not_allowed, "only GET");
  const std::string_view target = View(req.target());
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!tokenGiven(req, query)) return Refuse(http::status::forbidden, "no token or a wrong one");
  Verdict v;
  if (path == "/") {
    v.target = Target::Page;
    v.asset = FindWebAsset("index.html");
    if (v.asset == nullptr) return Refuse(http::status::not_found, "no page was built into board-sim");
  } else if (path.rfind("/assets/", 0) == 0 && (v.asset = FindWebAsset(path.substr(1))) != nullptr) {
    v.target = Target::Asset;
  } else if (path == "/ws") {
    if (!websocket::is_upgrade(req)) return Refuse(http::status::bad_request, "/ws is a WebSocket");
    if (origins == 0) return Refuse(http::status::forbidden, "a WebSocket needs the page's Origin");
    if (control.clients() >= ControlServer::kMaxClients)
      return Refuse(http::status::service_unavailable, "the control server has all the clients it takes");
    v.target = Target::Socket;
  } else {
    return Refuse(http::status::not_found, "no such file");
  }
  return v;
}

// A WebSocket at /ws: a client of the control server. Text from the page
// goes to it one message a line; each line it sends is a message to the page.
struct WebServer::Impl::SocketSession : Session, std::enable_shared_from_this<SocketSession> {
  SocketSession(Impl& s, beast::tcp_stream&& stream) : server(s), ws(std::move(stream)), pipe(s.ioc) {}

  Impl& server;
  websocket::stream<beast::tcp_stream, false> ws;  // no permessage-deflate: small messages, less code
  asio::local::stream_protocol::socket pipe;       // to the control server
  Request request;
  beast::flat_buffer message;
  std::string toControl, toControlSending;
  std::array<char, 16384> fromControl{};
  std::string line;  // the control server's line so far
  std::deque<std::string> toPage;
  size_t toPageBytes = 0;
  bool handshaking = false, pageReading = false, pageWriting = false, controlReading = false, controlWriting = false;
  bool pagePaused = false, controlPaused = false, closing = false, closeSent = false, closed = false;
  websocket::close_code closeCode = websocket::close_code::normal;

  bool finished() const override { return closed; }

  void pollFds(std::vector<pollfd>* fds) override {
    if (closed) return;
    const int fd = beast::get_lowest_layer(ws).socket().native_handle();
    const short events = static_cast<short>((handshaking || pageReading || closeSent ? POLLIN : 0) |
                                            (handshaking || pageWriting ? POLLOUT : 0));
    if (events != 0) fds->push_back({fd, events, 0});
    if (!pipe.is_open()) return;
    const short pipeEvents = static_cast<short>((controlReading ? POLLIN : 0) | (controlWriting ? POLLOUT : 0));
    if (pipeEvents != 0) fds->push_back({pipe.native_handle(), pipeEvents, 0});
  }

  void start(Request&& req) {
    request = std::move(req);
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeTime;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(kLongestMessage);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "board-sim"); }));
    handshaking = true;
    ws.async_accept(request, [self = shared_from_this()](error_code ec) {
      self->handshaking = false;
      self->accepted(ec);
    });
  }

  void accepted(const error_code& ec) {
    if (ec || closed) return finish();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
      return close(websocket::close_code::internal_error);
    }
    if (!server.control.adopt(ends[0], true)) {
      ::close(ends[0]);
      ::close(ends[1]);
      return close(websocket::close_code::try_again_later);
    }
    error_code assignError;
    pipe.assign(asio::local::stream_protocol(), ends[1], assignError);
    if (assignError) {
      ::close(ends[1]);
      return finish();
    }
    readPage();
    readControl();
  }

  void readPage() {
    if (closed || closing) return;
    pageReading = true;
    ws.async_read(message, [self = shared_from_this()](error_code ec, size_t) {
      self->pageReading = false;
      self->pageMessage(ec);
    });
  }

  void pageMessage(const error_code& ec) {
    // Closed by the page, gone, or a message it should not have sent (too
    // long, not UTF-8: the stream has told it so with its close code).
    if (ec || closed) return finish();
    std::string text = beast::buffers_to_string(message.data());
    message.consume(message.size());
    // One message is one request line: a line feed inside it is white space
    // of the JSON text (never inside a string, where it would be raw).
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    toControl += text;
    toControl += '\n';
    writeControl();
    if (toControl.size() + toControlSending.size() <= kLongestMessage) readPage();
    else pagePaused = true;  // the control server takes its time: so does the page
  }

  void writeControl() {
    if (closed || controlWriting || toControl.empty() || !pipe.is_open()) return;
    toControlSending.swap(toControl);
    controlWriting = true;
    asio::async_write(pipe, asio::buffer(toControlSending), [self = shared_from_this()](error_code ec, size_t) {
      self->controlWriting = false;
      self->toControlSending.clear();
      if (ec || self->closed) return self->finish();
      self->writeControl();
      if (self->pagePaused && self->toControl.size() <= kLongestMessage) {
        self->pagePaused = false;
        self->readPage();
      }
    });
  }

  void readControl() {
    if (closed || closing || !pipe.is_open()) return;
    controlReading = true;
    pipe.async_read_some(asio::buffer(fromControl), [self = shared_from_this()](error_code ec, size_t n) {
      self->controlReading = false;
      self->controlData(ec, n);
    });
  }

  void controlData(const error_code& ec, size_t n) {
    if (closed) return;
    // The control server has dropped this client (it left too much unread).
    if (ec) return close(websocket::close_code::policy_error);
    for (size_t i = 0; i < n; ++i) {
      if (fromControl[i] != '\n') {
        line += fromControl[i];
        continue;
      }
      toPageBytes += line.size();
      toPage.push_back(std::move(line));
      line.clear();
    }
    writePage();
    if (toPageBytes <= kLargestPageBacklog) readControl();
    else controlPaused = true;
  }

  void writePage() {
    if (closed || pageWriting || toPage.empty()) return;
    pageWriting = true;
    ws.text(true);
    ws.async_write(asio::buffer(toPage.front()), [self = shared_from_this()](error_code ec, size_t) {
      self->pageWriting = false;
      self->toPageBytes -= self->toPage.front().size();
      self->toPage.pop_front();
      if (ec || self->closed) return self->finish();
      if (self->closing) return self->close(self->closeCode);
      self->writePage();
      if (self->controlPaused && self->toPageBytes <= kLargestPageBacklog / 2) {
        self->controlPaused = false;
        self->readControl();
      }
    });
  }

  // Ends the WebSocket with a close frame (after the message being sent).
  void close(websocket::close_code code) {
    if (closed) return;
    if (!closing) closeCode = code;
    closing = true;
    if (pageWriting || closeSent) return;  // the write's end comes back here
    closeSent = true;
    ws.async_close(code, [self = shared_from_this()](error_code) { self->finish(); });
  }

  void finish() override {
    if (closed) return;
    closed = true;
    error_code ec;
    pipe.close(ec);  // the control server sees its client gone and drops it
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }
};

// One HTTP connection: requests one after the other until the client
// closes it, a refusal that closes it, or the upgrade to a WebSocket.
struct WebServer::Impl::HttpSession : Session, std::enable_shared_from_this<HttpSession> {
  HttpSession(Impl& s, tcp::socket&& socket) : server(s), stream(std::move(socket)) {}

  Impl& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer{kLongestHead};
  std::optional<http::request_parser<http::empty_body>> parser;
  std::array<char, 4096> dropped{};
  size_t lingered = 0;
  bool reading = false, writing = false, closed = false;

  bool finished() const override { return closed; }

  void pollFds(std::vector<pollfd>* fds) override {
    if (closed) return;
    const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    if (events != 0) fds->push_back({stream.socket().native_handle(), events, 0});
  }

  void readRequest() {
    if (closed) return;
    parser.emplace();
    parser->header_limit(kLongestHead);
    parser->body_limit(0);
    stream.expires_after(kHeadTime);
    reading = true;
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](error_code ec, size_t) {
      self->reading = false;
      self->requestRead(ec);
    });
  }

  void requestRead(const error_code& ec) {
    if (closed) return;
    if (ec) {
      if (IsParseError(ec)) return respond(http::status::bad_request, "a request head of at most 8 KiB", true);
      return finish();  // gone, or too slow
    }
    Request req = parser->release();
    const Verdict v = server.judge(req);
    if (v.status != http::status::ok) return respond(v.status, v.text, !req.keep_alive());
    if (v.target == Target::Socket) {
      auto socket = std::make_shared<SocketSession>(server, std::move(stream));
      closed = true;  // the connection is the WebSocket's now
      server.sessions.push_back(socket);
      socket->start(std::move(req));
      return;
    }
    respond(http::status::ok, std::string(v.asset->bytes), !req.keep_alive(), v.asset->type, v.target == Target::Page);
  }

  void respond(http::status status, std::string body, bool thenClose,
               std::string_view type = "text/plain; charset=utf-8", bool setCookie = false) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, std::string(type));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    // The token is in the page's address: never sent on as a Referer.
    res->set("Referrer-Policy", "no-referrer");
    res->set("X-Frame-Options", "DENY");
    res->set("Content-Security-Policy", "frame-ancestors 'none'");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET");
    if (setCookie)
      res->set(http::field::set_cookie,
               std::string(kCookie) + "=" + server.token + "; Path=/; HttpOnly; SameSite=Strict");
    if (status != http::status::ok) body += "\n";
    res->body() = std::move(body);
    res->keep_alive(!thenClose);
    res->prepare_payload();
    writing = true;
    stream.expires_after(kHeadTime);
    http::async_write(stream, *res, [self = shared_from_this(), res, thenClose](error_code ec, size_t) {
      self->writing = false;
      if (ec || self->closed) return self->finish();
      if (thenClose) return self->linger();
      self->readRequest();
    });
  }

  // Sends nothing more and reads what is left for a while before closing.
  void linger() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTime);
    drop();
  }

  void drop() {
    if (closed) return;
    reading = true;
    stream.async_read_some(asio::buffer(dropped), [self = shared_from_this()](error_code ec, size_t n) {
      self->reading = false;
      self->lingered += n;
      if (ec || self->lingered > kLongestLinger) return self->finish();
      self->drop();
    });
  }

  void finish() override {
    if (closed) return;
    closed = true;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }
};

void WebServer::Impl::accept() {
  if (accepting || !acceptor.is_open() || sessions.size() >= kMaxConnections) return;
  accepting = true;
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    accepting = false;
    if (ec) return;  // tried again at the next serve()
    auto session = std::make_shared<HttpSession>(*this, std::move(socket));
    sessions.push_back(session);
    session->readRequest();
    accept();
  });
}

WebServer::WebServer(ControlServer& control) : impl_(std::make_unique<Impl>(control)) {}

WebServer::~WebServer() = default;

bool WebServer::listen(const std::string& where, std::string* error) {
  std::string host = "127.0.0.1";
  std::string port = where;
  if (!where.empty() && where.front() == '[') {
    const size_t close = where.find(']');
    if (close == std::string::npos || where.compare(close + 1, 1, ":") != 0) {
      *error = "--web " + where + ": [ADDRESS]:PORT for an IPv6 address";
      return false;
    }
    host = where.substr(1, close - 1);
    port = where.substr(close + 2);
  } else if (const size_t colon = where.rfind(':'); colon != std::string::npos) {
    host = where.substr(0, colon);
    port = where.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      *error = "--web " + where + ": an IPv6 address goes in brackets, [ADDRESS]:PORT";
      return false;
    }
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    *error = "--web " + where + ": [ADDRESS:]PORT with PORT from 0 (a free one) to 65535";
    return false;
  }
  if (Lower(host) == "localhost") host = "127.0.0.1";
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    *error = "--web " + where + ": " + host + " is not an IP address";
    return false;
  }
  if (address.is_unspecified()) {
    *error = "--web " + where + ": name the one address to serve on (the page checks the Host it is asked by)";
    return false;
  }
  Impl& s = *impl_;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(port)));
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code closeError;
    s.acceptor.close(closeError);
    *error = "--web " + where + ": " + ec.message();
    return false;
  }
  unsigned char random[16];
  ssize_t got;
  do {
    got = getrandom(random, sizeof random, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random)) {
    s.acceptor.close(ec);
    *error = "--web: no random token (getrandom failed)";
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  s.token.clear();
  for (unsigned char b : random) {
    s.token += kHex[b >> 4];
    s.token += kHex[b & 15];
  }
  const std::string portText = std::to_string(s.acceptor.local_endpoint().port());
  const std::string hostText = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  s.url = "http://" + hostText + ":" + portText + "/?token=" + s.token;
  std::vector<std::string> names = {hostText};
  if (address.is_loopback()) names.insert(names.end(), {"localhost", "127.0.0.1", "[::1]"});
  s.hosts.clear();
  for (const std::string& name : names) {
    s.hosts.push_back(Lower(name) + ":" + portText);
    if (portText == "80") s.hosts.push_back(Lower(name));  // a browser leaves out the default port
  }
  s.accept();
  return true;
}

std::string WebServer::url() const { return impl_->url; }

const std::string& WebServer::token() const { return impl_->token; }

void WebServer::addPollFds(std::vector<pollfd>* fds) const {
  if (impl_->accepting) fds->push_back({impl_->acceptor.native_handle(), POLLIN, 0});
  for (const auto& s : impl_->sessions) s->pollFds(fds);
}

int WebServer::pollTimeoutMs() const { return impl_->sessions.empty() ? -1 : kTimerPollMs; }

void WebServer::serve() {
  Impl& s = *impl_;
  s.ioc.poll();
  const size_t before = s.sessions.size();
  s.sessions.erase(std::remove_if(s.sessions.begin(), s.sessions.end(), [](const auto& x) { return x->finished(); }),
                   s.sessions.end());
  s.accept();
  // The handlers of what was closed let go of their sessions.
  if (s.sessions.size() != before) s.ioc.poll();
}

size_t WebServer::connections() const { return impl_->sessions.size(); }

}  // namespace simapp
