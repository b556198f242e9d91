#include "control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "console.h"
#include "control_commands.h"
#include "core/Version.h"
#include "devices/eeprom_24c02.h"
#include "devices/fan_controller.h"
#include "devices/host_reset_lines.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "eeprom_log.h"
#include "i2c_socket.h"
#include "trace.h"
#include "wiring.h"

namespace simapp {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::set<std::string>& EventKinds() {
  static const std::set<std::string> kinds = {"serial_rx", "serial_tx",   "host_reset", "led",
                                              "rgb",       "temperature", "fan",        "log",
                                              "violation", "board_reset", "run_end",    "host"};
  return kinds;
}

// Kinds that tell a state: throttled by coalescing (the latest value of
// each key is delivered at the client's rate). The others are records and
// are never dropped.
bool StateKind(const std::string& kind) {
  return kind == "led" || kind == "rgb" || kind == "temperature" || kind == "fan" || kind == "host";
}

std::string ThrottleKey(const std::string& kind, const json& e) {
  if (kind == "led") return kind + "/" + e.value("name", "");
  if (kind == "temperature") return kind + "/" + e.value("channel", "");
  return kind;
}

// A log entry is reported when the EEPROM has had no write for this long.
constexpr sim::Nanos kLogSettleTime = 20 * sim::kMilli;

eeprom_log::Report DecodeStore(const sim::Eeprom24c02::Image& image) {
  eeprom_log::Input input;
  std::copy(image.begin(), image.end(), input.bytes);
  std::fill(std::begin(input.known), std::end(input.known), true);
  return eeprom_log::Decode(input);
}

// The longest run one request asks for in board time (a day).
constexpr double kLongestRunSeconds = 86400.0;
// An `until` without `timeout_s` gives up after this much board time.
constexpr double kDefaultTimeoutSeconds = 60.0;

bool Valid(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// A line of text for an event: as it is when it is UTF-8, and its bytes
// besides when it is not (the text then has U+FFFD in their places).
json TextFields(const std::string& key, const std::string& text) {
  json fields;
  fields[key] = text;
  if (!Valid(text)) {
    json bytes = json::array();
    for (unsigned char c : text) bytes.push_back(c);
    fields["bytes"] = bytes;
  }
  return fields;
}

bool Seconds(const json& v, double lo, double hi, double* out) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) return false;
  *out = d;
  return true;
}

}  // namespace

struct ControlServer::Client {
  uint64_t id = 0;
  int fd = -1;
  std::string in;
  bool skipping = false;  // the rest of a line that was too long
  std::string out;
  size_t outSent = 0;
  bool gone = false;
  std::set<std::string> kinds;
  double maxRate = 0;  // events per board second for each state key; 0: all
  struct Throttled {
    sim::Nanos lastSent = 0;
    bool sentOnce = false;
    bool pending = false;
    json event;
  };
  std::map<std::string, Throttled> throttled;
};

struct ControlServer::Condition {
  std::string kind;
  struct Field {
    std::string name;
    json value;
    bool isPattern = false;
    std::regex pattern;
  };
  std::vector<Field> fields;

  // From {"event":KIND,"match":{FIELD:REGEX-or-value}}; false with the reason.
  bool parse(const json& until, std::string* error) {
    if (!until.is_object() || !until.contains("event") || !until["event"].is_string()) {
      *error = "until needs {\"event\":KIND,\"match\":{...}}";
      return false;
    }
    kind = until["event"].get<std::string>();
    if (EventKinds().count(kind) == 0) {
      *error = "no event kind " + kind;
      return false;
    }
    if (!until.contains("match")) return true;
    if (!until["match"].is_object()) {
      *error = "match is an object of field names and patterns or values";
      return false;
    }
    for (const auto& [name, value] : until["match"].items()) {
      Field f;
      f.name = name;
      f.value = value;
      if (value.is_string()) {
        try {
          f.pattern = std::regex(value.get<std::string>(), std::regex::ECMAScript);
          f.isPattern = true;
        } catch (const std::regex_error& e) {
          *error = "match " + name + ": not a regular expression: " + e.what();
          return false;
        }
      }
      fields.push_back(std::move(f));
    }
    return true;
  }

  bool matches(const Event& e) const {
    if (e.kind != kind) return false;
    for (const Field& f : fields) {
      const json& body = *e.body;
      if (!body.contains(f.name)) return false;
      const json& got = body[f.name];
      if (f.isPattern) {
        const std::string text = got.is_string() ? got.get<std::string>() : got.dump();
        if (!std::regex_search(text, f.pattern)) return false;
      } else if (got != f.value) {
        return false;
      }
    }
    return true;
  }
};

struct ControlServer::Run {
  uint64_t client = 0;
  json id;
  sim::Nanos end = sim::kNever;
  bool hasCondition = false;
  Condition condition;
  double pace = 0;  // 0: as fast as it goes
  Clock::time_point wallStart;
  sim::Nanos boardStart = 0;
  bool consoleReply = false;  // started by a console line "run DURATION"
};

struct ControlServer::Wait {
  uint64_t client = 0;
  json id;
  Condition condition;
  sim::Nanos end = sim::kNever;
};

ControlServer::ControlServer(sim::Board& board, bool realTime)
    : board_(board), realTime_(realTime), alive_(std::make_shared<bool>(true)) {
  hookBoard();
}

ControlServer::~ControlServer() {
  *alive_ = false;
  close();
}

bool ControlServer::listen(const std::string& path, std::string* error) {
  close();
  UnixSocketRules rules;
  rules.ownDirectory = true;
  rules.option = "--control";
  const int fd = ListenOnUnixSocket(path, rules, error);
  if (fd < 0) return false;
  listenFd_ = fd;
  path_ = path;
  return true;
}

void ControlServer::close() {
  for (auto& c : clients_) ::close(c->fd);
  clients_.clear();
  run_.reset();
  waits_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
  }
}

// ---- the board's events

void ControlServer::hookBoard() {
  const std::shared_ptr<bool> alive = alive_;
  sim::SerialTerminal& terminal = board_.terminal();
  auto lineBefore = terminal.onLine;
  terminal.onLine = [this, alive, lineBefore](const sim::SerialTerminal::Line& line) {
    if (lineBefore) lineBefore(line);
    if (*alive) raise("serial_tx", line.time, TextFields("line", line.text));
  };
  auto typeBefore = terminal.onType;
  terminal.onType = [this, alive, typeBefore](const std::string& text) {
    if (typeBefore) typeBefore(text);
    if (!*alive) return;
    for (char c : text) {
      if (c != '\n') {
        if (typedLine_.size() < kLongestRequest) typedLine_ += c;
        continue;
      }
      raise("serial_rx", board_.now(), TextFields("line", typedLine_));
      typedLine_.clear();
    }
  };
  sim::HostResetLines& host = board_.hostReset();
  auto reportBefore = host.onReport;
  host.onReport = [this, alive, reportBefore](const std::string& text) {
    if (reportBefore) reportBefore(text);
    if (!*alive) return;
    const sim::HostResetLines& lines = board_.hostReset();
    json fields = TextFields("text", text);
    if (!lines.resets().empty()) {
      const auto& r = lines.resets().back();
      using Cause = sim::HostResetLines::Cause;
      fields["cause"] = r.cause == Cause::Supervisor ? "supervisor" : (r.cause == Cause::Self ? "self" : "power");
      fields["held_low_ns"] = r.heldLow;
      fields["running"] = r.running != sim::kNever;
    }
    raise("host_reset", board_.now(), std::move(fields));
  };
  for (const char* led : {"LD13", "LD14"}) {
    const sim::PinId pin = sim::PinFor(led);
    board_.port(pin.port).addListener(pin.pin, [this, alive, led](bool level) {
      // Lit while the pin is low.
      if (*alive) raise("led", board_.now(), json{{"name", led}, {"on", !level}});
    });
  }
  auto rgbBefore = board_.rgbLed().onChange;
  board_.rgbLed().onChange = [this, alive, rgbBefore](sim::Nanos when, uint32_t color) {
    if (rgbBefore) rgbBefore(when, color);
    if (*alive) raise("rgb", when, json{{"r", (color >> 16) & 0xFF}, {"g", (color >> 8) & 0xFF}, {"b", color & 0xFF}});
  };
  board_.addResetListener([this, alive](sim::ResetCause cause) {
    if (*alive) raise("board_reset", board_.now(), json{{"cause", sim::ResetCauseName(cause)}});
  });
  // The log as it stands now; later entries are new.
  for (const auto& e : DecodeStore(board_.eeprom().contents()).entries) logSeen_.push_back(LogEntryKey(e));
  auto eepromBefore = board_.eeprom().onContentsChanged;
  board_.eeprom().onContentsChanged = [this, alive, eepromBefore](const sim::Eeprom24c02::Image& image) {
    if (eepromBefore) eepromBefore(image);
    if (!*alive) return;
    // An entry is written in more than one page write: it is looked at
    // once the EEPROM has been left alone for a while.
    logDirty_ = true;
    logChangedAt_ = board_.now();
  };
  violationsSeen_ = board_.violations().size();
  const sim::HostResetLines& lines = board_.hostReset();
  hostState_[0] = lines.running();
  hostState_[1] = lines.stuck();
  hostState_[2] = lines.heldBySupervisor();
  for (const sim::TraceValue& v : TracedValues()) sampled_[v.name] = v.read(board_);
  nextSample_ = (board_.now() / kSamplePeriod + 1) * kSamplePeriod;
}

void ControlServer::raise(const std::string& kind, sim::Nanos time, json fields) {
  auto body = std::make_shared<json>(json{{"event", kind}, {"time_ns", time}});
  for (auto& [k, v] : fields.items()) (*body)[k] = v;
  queue_.push_back({kind, time, std::move(body)});
}

// The host's state as the reset lines hold it, looked at after every step
// and request (three flags: cheap), so a change shows without a run.
void ControlServer::sampleHost() {
  const sim::HostResetLines& lines = board_.hostReset();
  const bool now[3] = {lines.running(), lines.stuck(), lines.heldBySupervisor()};
  if (std::equal(std::begin(now), std::end(now), std::begin(hostState_))) return;
  std::copy(std::begin(now), std::end(now), std::begin(hostState_));
  raise("host", board_.now(), json{{"running", now[0]}, {"stuck", now[1]}, {"held_by_supervisor", now[2]}});
}

// Values the board's models hold that no callback reports: looked at once
// per sample period.
void ControlServer::sample() {
  if (board_.now() < nextSample_) return;
  nextSample_ = (board_.now() / kSamplePeriod + 1) * kSamplePeriod;
  const sim::Nanos t = board_.now();
  bool fanChanged = false;
  for (const sim::TraceValue& v : TracedValues()) {
    const double value = v.read(board_);
    double& was = sampled_[v.name];
    if (value == was) continue;
    was = value;
    if (v.name.rfind("temp_", 0) == 0) {
      raise("temperature", t, json{{"channel", TemperatureChannelName(v.name)}, {"celsius", value}});
    } else if (v.name.rfind("fan_", 0) == 0) {
      fanChanged = true;
    }
  }
  if (fanChanged) {
    const double duty = sampled_["fan_duty"];
    raise(
        "fan", t,
        json{{"duty", duty}, {"duty_percent", std::round(duty * 1000.0 / 255.0) / 10.0}, {"rpm", sampled_["fan_rpm"]}});
  }
  if (logDirty_ && t >= logChangedAt_ + kLogSettleTime) {
    logDirty_ = false;
    std::vector<std::string> now;
    for (const auto& e : DecodeStore(board_.eeprom().contents()).entries) {
      now.push_back(LogEntryKey(e));
      if (std::find(logSeen_.begin(), logSeen_.end(), now.back()) != logSeen_.end()) continue;
      json fields = LogEntryJson(e);
      fields["written_ns"] = logChangedAt_;  // the last write; the event comes when it has settled
      raise("log", t, std::move(fields));
    }
    logSeen_ = std::move(now);
  }
  const std::vector<std::string> violations = board_.violations();
  if (violations.size() < violationsSeen_) violationsSeen_ = 0;  // cleared meanwhile
  for (size_t i = violationsSeen_; i < violations.size(); ++i) raise("violation", t, TextFields("text", violations[i]));
  violationsSeen_ = violations.size();
}

void ControlServer::deliver(const Event& e) {
  for (auto& c : clients_) {
    if (c->gone || c->kinds.count(e.kind) == 0) continue;
    if (c->maxRate <= 0 || !StateKind(e.kind)) {
      send(*c, *e.body);
      continue;
    }
    Client::Throttled& t = c->throttled[ThrottleKey(e.kind, *e.body)];
    const sim::Nanos interval = static_cast<sim::Nanos>(1e9 / c->maxRate);
    if (!t.sentOnce || e.time >= t.lastSent + interval) {
      send(*c, *e.body);
      t.sentOnce = true;
      t.lastSent = e.time;
      t.pending = false;
    } else {
      t.event = *e.body;  // the latest value goes out when the interval has passed
      t.pending = true;
    }
  }
}

void ControlServer::flushThrottled(bool all) {
  const sim::Nanos now = board_.now();
  for (auto& c : clients_) {
    if (c->maxRate <= 0) continue;
    const sim::Nanos interval = static_cast<sim::Nanos>(1e9 / c->maxRate);
    for (auto& [key, t] : c->throttled) {
      if (!t.pending || (!all && now < t.lastSent + interval)) continue;
      send(*c, t.event);
      t.lastSent = now;
      t.pending = false;
    }
  }
}

bool ControlServer::stopInStep() const { return !queue_.empty() && watchesEvents(); }

bool ControlServer::watchesEvents() const { return (run_ && run_->hasCondition) || !waits_.empty(); }

void ControlServer::afterStep() {
  sampleHost();
  sample();
  processQueue();
  flushThrottled(false);
  finishRuns();
  for (size_t i = 0; i < clients_.size();) {
    if (!clients_[i]->gone && flush(*clients_[i])) ++i;
    else drop(i);
  }
}

void ControlServer::processQueue() {
  // Events raised while an event is handled wait for the next turn.
  std::vector<Event> events;
  events.swap(queue_);
  for (const Event& e : events) {
    deliver(e);  // the event itself before the replies it ends
    if (run_ && run_->hasCondition && run_->condition.matches(e)) endRun("matched", e.body.get());
    for (size_t i = 0; i < waits_.size();) {
      Wait& w = *waits_[i];
      if (!w.condition.matches(e)) {
        ++i;
        continue;
      }
      if (Client* c = find(w.client)) reply(*c, w.id, json{{"time_ns", e.time}, {"event", *e.body}});
      waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void ControlServer::finishRuns() {
  const sim::Nanos now = board_.now();
  if (run_ && now >= run_->end) endRun(run_->hasCondition ? "timeout" : "done", nullptr);
  for (size_t i = 0; i < waits_.size();) {
    Wait& w = *waits_[i];
    if (now < w.end) {
      ++i;
      continue;
    }
    if (Client* c = find(w.client)) {
      send(*c, json{{"id", w.id},
                    {"ok", false},
                    {"error", {{"code", "timeout"}, {"message", "no matching event in time"}, {"time_ns", now}}}});
    }
    waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void ControlServer::endRun(const std::string& reason, const json* event) {
  if (!run_) return;
  std::unique_ptr<Run> run = std::move(run_);
  const sim::Nanos now = board_.now();
  // The values held back by a client's rate are the board's state now.
  flushThrottled(true);
  // Every subscriber learns that the board stands still again (the run's
  // client before its reply).
  auto body = std::make_shared<json>(json{{"event", "run_end"}, {"time_ns", now}, {"reason", reason}});
  deliver({"run_end", now, body});
  if (Client* c = find(run->client)) {
    if (reason == "timeout") {
      send(*c, json{{"id", run->id},
                    {"ok", false},
                    {"error", {{"code", "timeout"}, {"message", "no matching event in time"}, {"time_ns", now}}}});
    } else if (run->consoleReply) {
      reply(*c, run->id, json{{"output", ""}, {"status", 0}, {"time_ns", now}});
    } else {
      json result{{"time_ns", now}, {"reason", reason}};
      if (event != nullptr) result["event"] = *event;
      reply(*c, run->id, std::move(result));
    }
  }
}

// ---- time

bool ControlServer::wantsTime() const { return run_ != nullptr && !realTime_; }

void ControlServer::nextStep(sim::Nanos* until, int* waitMs) const {
  const sim::Nanos now = board_.now();
  *waitMs = 0;
  *until = std::min(run_ ? run_->end : now, (now / kSamplePeriod + 1) * kSamplePeriod);
  if (!run_ || run_->pace <= 0) return;
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - run_->wallStart).count() * run_->pace;
  const sim::Nanos allowed = run_->boardStart + static_cast<sim::Nanos>(wall);
  if (allowed <= now) {
    // Ahead of the wall clock: wait (at most a slice) for it.
    const double ms = static_cast<double>(now - allowed + sim::kMilli) / run_->pace / 1e6;
    *waitMs = static_cast<int>(std::clamp(ms, 1.0, 10.0));
    *until = now;
    return;
  }
  *until = std::min(*until, allowed);
}

void ControlServer::startRun(Client& c, const json& id, const json& args) {
  processQueue();  // what happened before this request does not end the run
  if (run_) {
    fail(c, id, "busy", run_->client == c.id ? "this client's run is under way" : "another client's run is under way");
    return;
  }
  auto run = std::make_unique<Run>();
  run->client = c.id;
  run->id = id;
  const sim::Nanos now = board_.now();
  double seconds = 0;
  int forms = 0;
  if (args.contains("seconds")) {
    ++forms;
    if (!Seconds(args["seconds"], 0, kLongestRunSeconds, &seconds)) {
      fail(c, id, "bad_args", "seconds: a number of board seconds from 0 to 86400");
      return;
    }
    run->end = now + static_cast<sim::Nanos>(std::llround(seconds * 1e9));
  }
  if (args.contains("until_ns")) {
    ++forms;
    if (!args["until_ns"].is_number_integer()) {
      fail(c, id, "bad_args", "until_ns: a whole number of nanoseconds of board time");
      return;
    }
    const int64_t t = args["until_ns"].get<int64_t>();
    const sim::Nanos end = t < 0 ? 0 : static_cast<sim::Nanos>(t);
    if (end > now + static_cast<sim::Nanos>(kLongestRunSeconds * 1e9)) {
      fail(c, id, "bad_args", "until_ns: more than a day of board time ahead");
      return;
    }
    run->end = std::max(end, now);  // a time passed already: the run ends at once
  }
  if (args.contains("until")) {
    ++forms;
    std::string error;
    if (!run->condition.parse(args["until"], &error)) {
      fail(c, id, "bad_args", error);
      return;
    }
    double timeout = kDefaultTimeoutSeconds;
    if (args.contains("timeout_s") && !Seconds(args["timeout_s"], 0, kLongestRunSeconds, &timeout)) {
      fail(c, id, "bad_args", "timeout_s: a number of board seconds from 0 to 86400");
      return;
    }
    run->hasCondition = true;
    run->end = now + static_cast<sim::Nanos>(std::llround(timeout * 1e9));
  }
  if (args.contains("pace")) {
    if (realTime_) {
      fail(c, id, "bad_args", "pace: the board runs in real time already");
      return;
    }
    if (!Seconds(args["pace"], 1e-6, 1e6, &run->pace) || run->pace <= 0) {
      fail(c, id, "bad_args", "pace: a multiple of real time above 0");
      return;
    }
  }
  if (forms > 1 || (forms == 0 && run->pace <= 0)) {
    fail(c, id, "bad_args", "run takes one of seconds, until_ns or until (pace alone runs until pause)");
    return;
  }
  run->wallStart = Clock::now();
  run->boardStart = now;
  run_ = std::move(run);
  finishRuns();  // a run of no time ends at once
}

void ControlServer::startWait(Client& c, const json& id, const json& args) {
  processQueue();  // what happened before this request does not end the wait
  auto wait = std::make_unique<Wait>();
  wait->client = c.id;
  wait->id = id;
  std::string error;
  if (!args.contains("until") || !wait->condition.parse(args["until"], &error)) {
    fail(c, id, "bad_args", error.empty() ? "wait needs until {\"event\":KIND,\"match\":{...}}" : error);
    return;
  }
  double timeout = kDefaultTimeoutSeconds;
  if (args.contains("timeout_s") && !Seconds(args["timeout_s"], 0, kLongestRunSeconds, &timeout)) {
    fail(c, id, "bad_args", "timeout_s: a number of board seconds from 0 to 86400");
    return;
  }
  wait->end = board_.now() + static_cast<sim::Nanos>(std::llround(timeout * 1e9));
  waits_.push_back(std::move(wait));
}

// ---- clients

void ControlServer::addPollFds(std::vector<pollfd>* fds) const {
  if (listenFd_ >= 0 && clients_.size() < kMaxClients) fds->push_back({listenFd_, POLLIN, 0});
  for (const auto& c : clients_) {
    // A client that does not take what it gets is not read from meanwhile.
    const bool backlog = c->out.size() - c->outSent > kLongestRequest;
    fds->push_back({c->fd, static_cast<short>((backlog ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});
  }
}

void ControlServer::accept() {
  while (clients_.size() < kMaxClients) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    addClient(fd, false);
  }
}

bool ControlServer::adopt(int fd, bool web) {
  if (fd < 0 || clients_.size() >= kMaxClients) return false;
  addClient(fd, web);
  return true;
}

void ControlServer::addClient(int fd, bool web) {
  auto c = std::make_unique<Client>();
  c->id = nextClientId_++;
  c->fd = fd;
  send(*c, json{{"event", "hello"},
                {"protocol", kProtocol},
                {"mode", realTime_ ? "real" : "virtual"},
                {"time_ns", board_.now()},
                {"board", std::string("supervisor board, firmware ") + SW_Version},
                {"chip_image", board_.emulatedCore() != nullptr},
                {"web", web}});
  clients_.push_back(std::move(c));
}

bool ControlServer::receive(Client& c) {
  if (c.out.size() - c.outSent > kLongestRequest) return true;  // let it take its replies first
  char buffer[16384];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) return false;  // gone; a line it had begun is not run
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buffer[i];
      if (ch == '\n') {
        if (c.skipping) c.skipping = false;
        else {
          std::string line;
          line.swap(c.in);
          handleLine(c, line);
        }
        continue;
      }
      if (c.skipping) continue;
      if (c.in.size() >= kLongestRequest) {
        c.in.clear();
        c.skipping = true;
        fail(c, nullptr, "too_long",
             "a request line is at most " + std::to_string(kLongestRequest) + " bytes; passed over to its line feed");
        continue;
      }
      c.in += ch;
    }
  }
  return true;
}

void ControlServer::handleLine(Client& c, const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find_first_not_of(" \t") == std::string::npos) return;  // blank lines are passed over
  json request;
  try {
    request = json::parse(line);
  } catch (const json::exception& e) {
    fail(c, nullptr, "parse_error", std::string("not JSON: ") + e.what());
    return;
  }
  if (!request.is_object()) {
    fail(c, nullptr, "parse_error", "a request is one JSON object");
    return;
  }
  const json id = request.contains("id") ? request["id"] : json(nullptr);
  if (!id.is_null() && !id.is_number() && !id.is_string()) {
    fail(c, id, "bad_args", "id is a number or a string");
    return;
  }
  if (!request.contains("cmd") || !request["cmd"].is_string()) {
    fail(c, id, "bad_args", "a request names its command in cmd");
    return;
  }
  const json args = request.contains("args") ? request["args"] : json::object();
  if (!args.is_object()) {
    fail(c, id, "bad_args", "args is an object");
    return;
  }
  try {
    this->request(c, id, request["cmd"].get<std::string>(), args);
  } catch (const std::exception& e) {
    fail(c, id, "failed", e.what());
  }
}

void ControlServer::request(Client& c, const json& id, const std::string& cmd, const json& args) {
  if (cmd == "time") {
    reply(c, id, json{{"time_ns", board_.now()}});
  } else if (cmd == "run") {
    startRun(c, id, args);
  } else if (cmd == "pause") {
    if (run_ && run_->client != c.id) {
      fail(c, id, "busy", "the run under way belongs to another client");
      return;
    }
    endRun("paused", nullptr);
    reply(c, id, json{{"time_ns", board_.now()}});
  } else if (cmd == "wait") {
    startWait(c, id, args);
  } else if (cmd == "subscribe" || cmd == "unsubscribe") {
    subscribe(c, id, args, cmd == "subscribe");
  } else if (cmd == "console") {
    if (!args.contains("line") || !args["line"].is_string()) {
      fail(c, id, "bad_args", "console needs {\"line\":TEXT}");
      return;
    }
    console(c, id, args["line"].get<std::string>());
  } else if (cmd == "quit" || cmd == "exit") {
    fail(c, id, "unknown_command", cmd + ": board-sim with --control ends on SIGTERM, not on a client's word");
  } else {
    ControlOutcome outcome;
    std::ostringstream out, err;
    ConsoleContext ctx{board_, out, [](sim::Nanos) {}, ""};
    ctx.err = &err;
    if (!RunTypedCommand(ctx, cmd, args, &outcome)) {
      fail(c, id, "unknown_command", "no command " + cmd);
    } else if (!outcome.code.empty()) {
      fail(c, id, outcome.code, outcome.message);
    } else {
      reply(c, id, std::move(outcome.result));
    }
  }
}

void ControlServer::subscribe(Client& c, const json& id, const json& args, bool on) {
  std::set<std::string> kinds;
  const json events = args.contains("events") ? args["events"] : json("all");
  if (events.is_string() && events.get<std::string>() == "all") {
    kinds = EventKinds();
  } else if (events.is_array()) {
    for (const json& k : events) {
      if (!k.is_string() || EventKinds().count(k.get<std::string>()) == 0) {
        fail(c, id, "bad_args", "no event kind " + k.dump());
        return;
      }
      kinds.insert(k.get<std::string>());
    }
  } else {
    fail(c, id, "bad_args", "events is a list of kinds or \"all\"");
    return;
  }
  if (on && args.contains("max_rate_hz")) {
    double rate = 0;
    if (!Seconds(args["max_rate_hz"], 0, 1e9, &rate)) {
      fail(c, id, "bad_args", "max_rate_hz: events per board second, 0 for all");
      return;
    }
    flushThrottled(true);
    c.maxRate = rate;
  }
  for (const std::string& k : kinds) {
    if (on) c.kinds.insert(k);
    else c.kinds.erase(k);
  }
  reply(c, id, json{{"events", std::vector<std::string>(c.kinds.begin(), c.kinds.end())}, {"max_rate_hz", c.maxRate}});
}

void ControlServer::console(Client& c, const json& id, const std::string& line) {
  std::ostringstream out, err;
  ConsoleContext ctx{board_, out, [](sim::Nanos) {}, ""};
  ctx.err = &err;
  // The console's `run DURATION` is a run like the protocol's own.
  std::istringstream words(line);
  std::string first, duration, more;
  words >> first >> duration >> more;
  if (first == "run" && more.empty()) {
    sim::Nanos d = 0;
    if (ParseDuration(duration, &d)) {
      startRun(c, id, json{{"seconds", static_cast<double>(d) / 1e9}});
      if (run_ && run_->client == c.id && run_->id == id) run_->consoleReply = true;
      return;
    }
  }
  if (first == "quit" || first == "exit") {
    reply(c, id, json{{"output", ""}, {"status", 1}, {"message", "board-sim with --control ends on SIGTERM"}});
    return;
  }
  RunConsoleLine(ctx, line);
  json result{{"output", out.str()}, {"status", ctx.failed ? 1 : 0}};
  if (!err.str().empty()) result["message"] = err.str();
  reply(c, id, std::move(result));
}

ControlServer::Client* ControlServer::find(uint64_t id) {
  for (auto& c : clients_) {
    if (c->id == id && !c->gone) return c.get();
  }
  return nullptr;
}

void ControlServer::send(Client& c, const json& message) {
  if (c.gone) return;
  // Text that is not UTF-8 (a model's line) goes out with U+FFFD in its place.
  c.out += message.dump(-1, ' ', false, json::error_handler_t::replace);
  c.out += '\n';
  if (c.out.size() - c.outSent > kLargestBacklog) c.gone = true;
}

void ControlServer::reply(Client& c, const json& id, json result) {
  send(c, json{{"id", id}, {"ok", true}, {"result", std::move(result)}});
}

void ControlServer::fail(Client& c, const json& id, const std::string& code, const std::string& message) {
  send(c, json{{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

bool ControlServer::flush(Client& c) {
  while (c.outSent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.outSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    return false;
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  } else if (c.outSent > (1u << 20)) {
    c.out.erase(0, c.outSent);
    c.outSent = 0;
  }
  return true;
}

void ControlServer::drop(size_t index) {
  const uint64_t id = clients_[index]->id;
  ::close(clients_[index]->fd);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  waits_.erase(std::remove_if(waits_.begin(), waits_.end(), [id](const auto& w) { return w->client == id; }),
               waits_.end());
  // A run whose client has gone stops: nobody holds the time any more.
  if (run_ && run_->client == id) endRun("client_gone", nullptr);
}

void ControlServer::serve() {
  if (listenFd_ >= 0) accept();
  for (size_t i = 0; i < clients_.size();) {
    Client& c = *clients_[i];
    const bool keep = !c.gone && receive(c) && flush(c);
    if (keep) ++i;
    else drop(i);
  }
}

}  // namespace simapp
