// board-sim --control: the JSON control socket as its clients see it. Each
// case starts its own board-sim (its own EEPROM file and socket in a
// scratch directory) and talks to it over the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board_sim_process.h"
#include "scratch_dir.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A small client of the control socket: requests with ids, replies matched
// by id, the events that come meanwhile kept in order.
class Client {
 public:
  ~Client() { close(); }
  bool connect(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::optional<json> hello = next();
    if (!hello) return false;
    hello_ = *hello;
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const json& hello() const { return hello_; }
  void sendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // The next message, or nothing after `seconds` or at the end.
  std::optional<json> next(double seconds = 30) {
    const auto start = Clock::now();
    for (;;) {
      const size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return json::parse(line);
      }
      const double left = seconds - std::chrono::duration<double>(Clock::now() - start).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Sends the request with a fresh id and waits for its reply.
  json request(const std::string& cmd, const json& args = json::object(), double seconds = 60) {
    const int id = send(cmd, args);
    return reply(id, seconds);
  }
  int send(const std::string& cmd, const json& args = json::object()) {
    const int id = nextId_++;
    sendRaw(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    return id;
  }
  json reply(const json& id, double seconds = 60) {
    for (auto it = others.begin(); it != others.end(); ++it) {
      if ((*it)["id"] != id) continue;
      const json found = *it;
      others.erase(it);
      return found;
    }
    for (;;) {
      const std::optional<json> m = next(seconds);
      if (!m) return json{{"lost", true}};
      if (m->contains("event")) events.push_back(*m);
      else if ((*m)["id"] == id) return *m;
      else others.push_back(*m);
    }
  }
  // The next event of a kind (the others kept on the way).
  std::optional<json> until(const std::string& kind, double seconds = 20) {
    for (;;) {
      const std::optional<json> m = next(seconds);
      if (!m || (*m)["event"] == kind) return m;
      if (m->contains("event")) events.push_back(*m);
      else others.push_back(*m);
    }
  }
  // Events of one kind so far.
  std::vector<json> of(const std::string& kind) const {
    std::vector<json> found;
    for (const json& e : events) {
      if (e["event"] == kind) found.push_back(e);
    }
    return found;
  }
  std::vector<json> events;
  std::vector<json> others;  // replies to other ids

 private:
  int fd_ = -1;
  std::string in_;
  json hello_;
  int nextId_ = 1;
};

uint64_t TimeOf(const json& reply) { return reply["result"]["time_ns"].get<uint64_t>(); }

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { stop(); }
  // board-sim with its control socket at socket_; false when it did not come up.
  bool start(bool virtualTime = true) {
    out_.clear();
    std::vector<std::string> args{"--control", socket_, "--eeprom", dir_ + "/eeprom.bin"};
    if (virtualTime) args.insert(args.begin(), "--virtual");
    process_ = boardsimtest::Start(BINARY_DIR, args, dir_);
    return boardsimtest::ReadUntil(process_.out, "control socket on", &out_, 20);
  }
  // Ends it as SIGTERM does; its exit status.
  int stop() {
    if (process_.pid < 0) return 0;
    kill(process_.pid, SIGTERM);
    const int status = boardsimtest::Finish(process_, &out_, &err_, 30);
    process_.pid = -1;
    return status;
  }
  boardtest::ScratchDir scratch_{"board-sim-control"};
  std::string dir_ = scratch_.path();
  std::string socket_ = dir_ + "/control.sock";
  boardsimtest::Process process_;
  std::string out_, err_;
};

TEST_F(ControlSocketTest, HelloTimeAndRunsMoveTheBoardByExactlyWhatWasAsked) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  EXPECT_EQ(c.hello()["event"], "hello");
  EXPECT_EQ(c.hello()["protocol"], 1);
  EXPECT_EQ(c.hello()["mode"], "virtual");
  EXPECT_NE(c.hello()["board"].get<std::string>().find("KV8462"), std::string::npos);
  const uint64_t t0 = c.hello()["time_ns"].get<uint64_t>();

  json r = c.request("time");
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(TimeOf(r), t0);  // nothing moves between requests in virtual time
  EXPECT_EQ(TimeOf(c.request("time")), t0);

  r = c.request("run", {{"seconds", 0.25}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(TimeOf(r), t0 + 250000000u);
  EXPECT_EQ(TimeOf(c.request("time")), t0 + 250000000u);

  r = c.request("run", {{"until_ns", 400000000}});
  EXPECT_EQ(TimeOf(r), 400000000u) << r;
  // A time that has passed ends at once, where the board is.
  r = c.request("run", {{"until_ns", 100}});
  EXPECT_EQ(TimeOf(r), 400000000u) << r;
  // The console's own run is a run as well.
  r = c.request("console", {{"line", "run 100ms"}});
  EXPECT_EQ(r["result"]["status"], 0) << r;
  EXPECT_EQ(TimeOf(c.request("time")), 500000000u);
  EXPECT_EQ(stop(), 0) << err_;
}

TEST_F(ControlSocketTest, RunUntilAnEventStopsAtItAndSubscribersSeeBothDirections) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  json r = c.request("subscribe", {{"events", {"serial_tx", "serial_rx", "run_end"}}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["result"]["events"], json({"run_end", "serial_rx", "serial_tx"}));
  // The version banner comes once the firmware has set up.
  r = c.request("run", {{"until", {{"event", "serial_tx"}, {"match", {{"line", "^SwVer "}}}}}, {"timeout_s", 5}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["result"]["reason"], "matched");
  EXPECT_EQ(r["result"]["event"]["line"], "SwVer KV8462 V1.27");
  const uint64_t banner = r["result"]["event"]["time_ns"].get<uint64_t>();
  // Stopped at the event, not at the end of a slice.
  EXPECT_GE(TimeOf(r), banner);
  EXPECT_LT(TimeOf(r), banner + 1000000u);

  r = c.request("serial", {{"line", "GetSwVer"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  r = c.request("run", {{"until", {{"event", "serial_tx"}, {"match", {{"line", "KV8462"}}}}}, {"timeout_s", 2}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  const auto rx = c.of("serial_rx");
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0]["line"], "GetSwVer");
  const auto tx = c.of("serial_tx");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_LT(rx[0]["time_ns"].get<uint64_t>(), tx[1]["time_ns"].get<uint64_t>());
  EXPECT_EQ(c.of("run_end").size(), 2u);

  // No match in time: the error says so, and the board has run the time.
  const uint64_t before = TimeOf(c.request("time"));
  r = c.request("run", {{"until", {{"event", "serial_tx"}, {"match", {{"line", "never"}}}}}, {"timeout_s", 0.2}});
  EXPECT_FALSE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["error"]["code"], "timeout");
  EXPECT_EQ(TimeOf(c.request("time")), before + 200000000u);
  EXPECT_EQ(c.of("run_end").back()["reason"], "timeout");

  // The reset within an earlier request (a power cycle) does not end a run
  // started after it, also when both requests are read at once.
  c.sendRaw(
      "{\"id\":\"cycle\",\"cmd\":\"power-cycle\"}\n"
      "{\"id\":\"reset\",\"cmd\":\"run\",\"args\":{\"until\":{\"event\":\"board_reset\"},"
      "\"timeout_s\":0.3}}\n");
  EXPECT_TRUE(c.reply("cycle")["ok"].get<bool>());
  r = c.reply("reset");
  EXPECT_EQ(r["error"]["code"], "timeout") << r;
}

// Each console command by its own name, and what its result holds.
TEST_F(ControlSocketTest, EveryConsoleCommandHasATypedRequest) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  ASSERT_TRUE(c.request("run", {{"seconds", 2}})["ok"].get<bool>());
  struct Case {
    const char* cmd;
    json args;
    const char* field;  // a field the result has
  };
  const std::vector<Case> cases = {
      {"temp", {{"channel", "0x9A.1"}, {"celsius", 82.5}}, "celsius"},
      {"temp", {{"channel", "0x98"}}, "celsius"},
      {"fan", json::object(), "rpm"},
      {"fan", {{"stalled", false}}, "duty_percent"},
      {"leds", json::object(), "rgb"},
      {"host", json::object(), "resets"},
      {"host", {{"boot_delay_s", 0.05}}, "boot_delay_ns"},
      {"eeprom", {{"action", "dump"}}, "bytes"},
      {"eeprom", {{"action", "log"}}, "entries"},
      {"status", json::object(), "fan"},
      {"i2cget", {{"chip", 0x28}, {"register", 0x90}, {"mode", "i"}, {"length", 4}}, "bytes"},
      {"i2cget", {{"chip", 0x28}, {"register", 0x80}, {"mode", "w"}}, "word"},
      {"i2cdump", {{"chip", 0x28}, {"first", 0x80}, {"last", 0x8F}}, "bytes"},
      {"i2cdetect", json::object(), "addresses"},
      {"i2ctransfer",
       {{"messages", {{{"address", 0x28}, {"write", {0x80}}}, {{"address", 0x28}, {"read", 2}}}}},
       "bytes"},
      {"i2cset", {{"chip", 0x28}, {"register", 0x86}, {"values", {0}}}, nullptr},
      {"unlock", json::object(), "key"},
      {"rtc", json::object(), "time"},
      {"rtc", {{"set", "2026-12-21 14:00:00"}}, "time"},
      {"pulse", {{"on", true}}, "on"},
      {"device", {{"bus", "sensor"}, {"address", 0x98}}, "bytes"},
      {"hotswap", json::object(), "registers"},
      {"serial-mode", json::object(), "baud"},
      {"boot0", json::object(), "high"},
      {"flash", json::object(), "holds_built_image"},
      {"serial", {{"line", "t"}}, "typed"},
      {"monitor", {{"on", false}}, "on"},
      {"trace", {{"file", dir_ + "/t.vcd"}, {"signals", {"leds"}}}, "signals"},
      {"trace", {{"stop", true}}, "changes"},
      {"now", json::object(), "time_ns"},
      {"help", json::object(), "commands"},
      {"power-cycle", json::object(), "time_ns"},
  };
  std::set<std::string> covered;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cmd) + " " + k.args.dump());
    const json r = c.request(k.cmd, k.args);
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    ASSERT_TRUE(r["result"].is_object()) << r;
    if (k.field != nullptr) {
      EXPECT_TRUE(r["result"].contains(k.field)) << r;
    }
    EXPECT_FALSE(r["result"].contains("lines")) << r;
    covered.insert(k.cmd);
  }
  // Right after the power cycle the firmware does not answer on the host's
  // bus yet: the read fails, and says so.
  const json window_args = {{"chip", 0x28}, {"register", 0x90}, {"mode", "i"}, {"length", 4}};
  json r = c.request("i2cget", window_args);
  EXPECT_EQ(r["error"]["code"], "failed") << r;
  EXPECT_EQ(r["error"]["message"], "Error: Read failed") << r;
  ASSERT_TRUE(c.request("run", {{"seconds", 2}})["ok"].get<bool>());
  // The values themselves.
  EXPECT_EQ(c.request("temp", {{"channel", "0x9A.1"}})["result"], json({{"channel", "0x9A.1"}, {"celsius", 82.5}}));
  const json window = c.request("i2cget", window_args);
  EXPECT_EQ(window["result"]["bytes"].size(), 4u) << window;
  EXPECT_EQ(c.request("eeprom", {{"action", "dump"}})["result"]["bytes"].size(), 256u);
  // A part of 16-bit registers gives words, one per register, not bytes
  // read out of the console's "RR: 0xVVVV" lines.
  const json power = c.request("device", {{"bus", "sensor"}, {"address", 0x80}})["result"];
  EXPECT_EQ(power["name"], "power monitor 0x80") << power;
  EXPECT_EQ(power["first"], 0) << power;
  EXPECT_FALSE(power.contains("bytes")) << power;
  ASSERT_EQ(power["words"].size(), 8u) << power;
  EXPECT_EQ(power["words"][1], 0x00C8) << power;
  EXPECT_EQ(power["words"][3], 0x01E0) << power;
  const json log = c.request("eeprom", {{"action", "log"}})["result"]["entries"];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["name"], "start") << log;
  // Every command the console has is among them (the protocol's run for the console's).
  const json help = c.request("help")["result"]["commands"];
  for (const json& command : help) {
    const std::string name = command["name"];
    if (name != "run") {
      EXPECT_EQ(covered.count(name), 1u) << name << " has no case here";
    }
  }
  // Failures carry the console's message; arguments that do not fit are bad_args.
  r = c.request("temp", {{"channel", "0x9A.7"}, {"celsius", 20}});
  EXPECT_EQ(r["error"]["code"], "failed") << r;
  EXPECT_EQ(r["error"]["message"], "temp: channels are 1 to 4");
  r = c.request("i2cget", {{"chip", 500}});
  EXPECT_EQ(r["error"]["code"], "bad_args") << r;
  r = c.request("fan", {{"argv", {"lag", "two"}}});
  EXPECT_EQ(r["error"]["code"], "failed") << r;
  r = c.request("fan", {{"argv", {"spin"}}});
  EXPECT_EQ(r["error"]["code"], "bad_args") << r;
  EXPECT_NE(r["error"]["message"].get<std::string>().find("usage: fan"), std::string::npos) << r;
  // The console line as it is: its output and whether it failed.
  r = c.request("console", {{"line", "leds"}});
  EXPECT_NE(r["result"]["output"].get<std::string>().find("LD13 "), std::string::npos) << r;
  EXPECT_EQ(r["result"]["status"], 0);
  r = c.request("console", {{"line", "nosuchcommand"}});
  EXPECT_EQ(r["result"]["status"], 1) << r;
}

TEST_F(ControlSocketTest, MalformedAndOversizedRequestsGetErrorObjectsAndTheBoardGoesOn) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  struct Case {
    std::string line;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"garbage", "parse_error"},
      {"{\"id\":1,\"cmd\":", "parse_error"},
      {"[1,2,3]", "parse_error"},
      {"\"time\"", "parse_error"},
      {"{\"id\":1,\"cmd\":\"time\",\"x\":\"\xff\xfe\"}", "parse_error"},  // not UTF-8
      {"{\"id\":1}", "bad_args"},
      {"{\"id\":1,\"cmd\":7}", "bad_args"},
      {"{\"id\":[1],\"cmd\":\"time\"}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"time\",\"args\":[]}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"launch\"}", "unknown_command"},
      {"{\"id\":1,\"cmd\":\"run\"}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"run\",\"args\":{\"seconds\":-1}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"run\",\"args\":{\"seconds\":\"1\"}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"run\",\"args\":{\"seconds\":1,\"until_ns\":5}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"run\",\"args\":{\"until\":{\"event\":\"nothing\"}}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"run\",\"args\":{\"until\":{\"event\":\"log\",\"match\":{\"name\":\"(\"}}}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"wait\"}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"subscribe\",\"args\":{\"events\":[\"weather\"]}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"subscribe\",\"args\":{\"events\":\"all\",\"max_rate_hz\":-3}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"console\"}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"host\",\"args\":{\"argv\":[\"a b\"]}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"serial\",\"args\":{\"line\":\"a\\nb\"}}", "bad_args"},
      {"{\"id\":1,\"cmd\":\"quit\"}", "unknown_command"},
      {std::string(70000, 'x'), "too_long"},
      {"{\"id\":1,\"cmd\":\"console\",\"args\":{\"line\":\"" + std::string(70000, 'a') + "\"}}", "too_long"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line.substr(0, 80));
    c.sendRaw(k.line + "\n");
    const std::optional<json> r = c.next(20);
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_FALSE((*r)["ok"].get<bool>()) << *r;
    EXPECT_EQ((*r)["error"]["code"], k.code) << *r;
    EXPECT_TRUE((*r)["error"]["message"].is_string()) << *r;
  }
  // The id comes back as it was sent, a string as well.
  c.sendRaw("{\"id\":\"first\",\"cmd\":\"time\"}\n");
  EXPECT_EQ((*c.next())["id"], "first");
  // A long line in pieces counts whole; what follows its line feed is the next request.
  c.sendRaw(std::string(40000, ' '));
  c.sendRaw(std::string(40000, ' ') + "\n{\"id\":9,\"cmd\":\"time\"}\n");
  EXPECT_EQ((*c.next())["error"]["code"], "too_long");
  EXPECT_EQ((*c.next())["id"], 9);
  // The connection and the board go on.
  const json r = c.request("run", {{"seconds", 0.1}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(stop(), 0) << err_;
}

TEST_F(ControlSocketTest, OneClientHoldsTimeTheOthersObserve) {
  ASSERT_TRUE(start());
  Client holder, observer;
  ASSERT_TRUE(holder.connect(socket_));
  ASSERT_TRUE(observer.connect(socket_));
  ASSERT_TRUE(observer.request("subscribe", {{"events", {"run_end", "led"}}})["ok"].get<bool>());
  // A paced run goes on until its client pauses it.
  const int run = holder.send("run", {{"pace", 1.0}});
  json r = observer.request("run", {{"seconds", 1}});
  EXPECT_EQ(r["error"]["code"], "busy") << r;
  r = holder.request("run", {{"seconds", 1}});
  EXPECT_EQ(r["error"]["code"], "busy") << r;
  r = observer.request("pause");
  EXPECT_EQ(r["error"]["code"], "busy") << r;
  // The observer waits for the board to get somewhere without moving it.
  r = observer.request("wait", {{"until", {{"event", "led"}, {"match", {{"name", "LD13"}}}}}, {"timeout_s", 3}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["result"]["event"]["name"], "LD13");
  r = observer.request("leds");  // a request that does not move time, answered during the run
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  r = holder.request("pause");
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  const uint64_t paused = TimeOf(r);
  r = holder.reply(run);
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["result"]["reason"], "paused");
  EXPECT_EQ(TimeOf(r), paused);
  const std::optional<json> end = observer.until("run_end");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ((*end)["reason"], "paused");
  // The board stands still until the next run, which any client may start.
  EXPECT_EQ(TimeOf(observer.request("time")), paused);
  r = observer.request("run", {{"seconds", 0.1}});
  EXPECT_GE(TimeOf(r), paused + 100000000u) << r;  // a paced run's stop is the wall clock's
  EXPECT_LT(TimeOf(r), paused + 101000000u) << r;
}

TEST_F(ControlSocketTest, AClientThatVanishesMidRequestOrMidRunStopsNothing) {
  ASSERT_TRUE(start());
  Client stays;
  ASSERT_TRUE(stays.connect(socket_));
  ASSERT_TRUE(stays.request("subscribe", {{"events", {"run_end"}}})["ok"].get<bool>());
  {
    Client halfway;
    ASSERT_TRUE(halfway.connect(socket_));
    halfway.sendRaw("{\"id\":1,\"cmd\":\"run\",\"args\":{\"seco");
  }
  EXPECT_TRUE(stays.request("time")["ok"].get<bool>());
  {
    Client runner;
    ASSERT_TRUE(runner.connect(socket_));
    runner.send("run", {{"pace", 1.0}});
    // A client's requests are taken in order: once this one is answered
    // the run is under way.
    ASSERT_TRUE(runner.request("time")["ok"].get<bool>());
    EXPECT_EQ(stays.request("run", {{"seconds", 1}})["error"]["code"], "busy");
  }  // gone without pausing, its reply unread
  const std::optional<json> end = stays.until("run_end");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ((*end)["reason"], "client_gone") << *end;
  const uint64_t t = TimeOf(stays.request("time"));
  const json r = stays.request("run", {{"seconds", 0.05}});
  // Where a paced run stopped depends on the wall clock: the firmware may
  // be inside a step of the models there, which the run finishes.
  EXPECT_GE(TimeOf(r), t + 50000000u) << r;
  EXPECT_LT(TimeOf(r), t + 51000000u) << r;
  EXPECT_EQ(stop(), 0) << err_;
}

TEST_F(ControlSocketTest, EventsCarryBoardTimeAndFollowTheRequestedRate) {
  ASSERT_TRUE(start());
  Client all, slow;
  ASSERT_TRUE(all.connect(socket_));
  ASSERT_TRUE(slow.connect(socket_));
  ASSERT_TRUE(all.request("subscribe", {{"events", "all"}})["ok"].get<bool>());
  ASSERT_TRUE(slow.request("subscribe", {{"events", {"led"}}, {"max_rate_hz", 0.5}})["ok"].get<bool>());
  ASSERT_TRUE(all.request("run", {{"seconds", 2}})["ok"].get<bool>());
  ASSERT_TRUE(all.request("temp", {{"channel", "0x9C.2"}, {"celsius", 61.5}})["ok"].get<bool>());
  ASSERT_TRUE(all.request("fan", {{"stalled", true}})["ok"].get<bool>());
  // The firmware logs what the serial command asks for.
  ASSERT_TRUE(all.request("serial", {{"line", "SetLogEntry 40 7"}})["ok"].get<bool>());
  ASSERT_TRUE(all.request("run", {{"seconds", 4}})["ok"].get<bool>());
  ASSERT_TRUE(all.request("power-cycle")["ok"].get<bool>());
  ASSERT_TRUE(all.request("run", {{"seconds", 0.5}})["ok"].get<bool>());

  uint64_t last = 0;
  for (const json& e : all.events) {
    ASSERT_TRUE(e["time_ns"].is_number_unsigned()) << e;
    EXPECT_GE(e["time_ns"].get<uint64_t>(), last) << e;  // in board-time order
    last = e["time_ns"].get<uint64_t>();
  }
  bool sawTemperature = false;
  for (const json& e : all.of("temperature")) sawTemperature |= e["channel"] == "0x9C.2" && e["celsius"] == 61.5;
  EXPECT_TRUE(sawTemperature);
  ASSERT_FALSE(all.of("fan").empty());
  EXPECT_TRUE(all.of("fan").back().contains("duty_percent"));
  EXPECT_LT(all.of("fan").back()["rpm"].get<double>(), 3000.0);  // slowing down, blocked
  bool sawLog = false;
  for (const json& e : all.of("log")) sawLog |= e["code"] == 40 && e["value"] == 7;
  EXPECT_TRUE(sawLog) << all.events.size();
  EXPECT_FALSE(all.of("rgb").empty());
  ASSERT_FALSE(all.of("board_reset").empty());
  EXPECT_EQ(all.of("board_reset").back()["cause"], "power-on");

  // LD13 blinks every second; at half a change per second the slow client
  // gets fewer of them, and the last it gets is the state the LED is in.
  ASSERT_TRUE(slow.request("time")["ok"].get<bool>());
  size_t allLd13 = 0, slowLd13 = 0;
  for (const json& e : all.of("led")) allLd13 += e["name"] == "LD13";
  json lastSlow;
  for (const json& e : slow.of("led")) {
    if (e["name"] != "LD13") continue;
    ++slowLd13;
    lastSlow = e;
  }
  EXPECT_GE(allLd13, 6u);
  EXPECT_LE(slowLd13, 6u);
  EXPECT_GE(slowLd13, 2u);
  // The latest change is held back, not lost: another run delivers it.
  ASSERT_TRUE(slow.request("run", {{"seconds", 2.5}})["ok"].get<bool>());
  json ld13 = nullptr;
  for (const json& e : slow.of("led")) {
    if (e["name"] == "LD13") ld13 = e;
  }
  const json leds = slow.request("leds")["result"]["leds"];
  EXPECT_EQ(ld13["on"], leds["LD13"]["on"]) << ld13 << leds;
}

// The host's state as an event: each change of running, stuck or
// held_by_supervisor, also one a request makes while the board stands still.
TEST_F(ControlSocketTest, TheHostEventFollowsTheHostsStateAsRequestsChangeIt) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  EXPECT_EQ(c.hello()["chip_image"], false);  // the linked firmware
  EXPECT_EQ(c.hello()["web"], false);
  ASSERT_TRUE(c.request("subscribe", {{"events", {"host"}}})["ok"].get<bool>());
  ASSERT_TRUE(c.request("run", {{"seconds", 1}})["ok"].get<bool>());
  ASSERT_FALSE(c.of("host").empty());  // the host came out of its power-on reset
  EXPECT_EQ(c.of("host").back(), json({{"event", "host"},
                                       {"time_ns", c.of("host").back()["time_ns"]},
                                       {"running", true},
                                       {"stuck", false},
                                       {"held_by_supervisor", false}}));
  c.events.clear();
  const uint64_t t = TimeOf(c.request("time"));
  ASSERT_TRUE(c.request("host", {{"stuck", true}})["ok"].get<bool>());
  ASSERT_TRUE(c.request("host", {{"action", "reset"}})["ok"].get<bool>());
  ASSERT_TRUE(c.request("time")["ok"].get<bool>());
  // Both changes at once, with no board time passing in between.
  ASSERT_EQ(c.of("host").size(), 2u) << json(c.events).dump();
  EXPECT_EQ(c.of("host")[0]["stuck"], true);
  EXPECT_EQ(c.of("host")[0]["running"], true);
  EXPECT_EQ(c.of("host")[1]["running"], false);
  EXPECT_EQ(c.of("host")[1]["time_ns"].get<uint64_t>(), t);
  // Stuck: it stays in reset through a run (the supervisor may take and
  // let go of its reset line meanwhile).
  ASSERT_TRUE(c.request("run", {{"seconds", 1}})["ok"].get<bool>());
  for (const json& e : c.of("host")) EXPECT_EQ(e["running"], e == c.of("host")[0]) << e;
  const size_t stuck = c.of("host").size();
  ASSERT_TRUE(c.request("host", {{"stuck", false}})["ok"].get<bool>());
  ASSERT_TRUE(c.request("run", {{"seconds", 1}})["ok"].get<bool>());
  ASSERT_GT(c.of("host").size(), stuck);
  EXPECT_EQ(c.of("host").back()["running"], true);
  EXPECT_EQ(c.of("host").back()["stuck"], false);
  EXPECT_EQ(stop(), 0) << err_;
}

// The same requests give the same events at the same board times.
TEST_F(ControlSocketTest, AVirtualSessionRepeatsExactly) {
  std::vector<json> sessions[2];
  for (auto& events : sessions) {
    ASSERT_TRUE(start());
    Client c;
    ASSERT_TRUE(c.connect(socket_));
    ASSERT_TRUE(c.request("subscribe", {{"events", {"serial_tx", "serial_rx", "led", "rgb"}}})["ok"].get<bool>());
    ASSERT_TRUE(c.request("run", {{"seconds", 1.5}})["ok"].get<bool>());
    ASSERT_TRUE(c.request("serial", {{"line", "GetDebugMsg 1"}})["ok"].get<bool>());
    ASSERT_TRUE(c.request("run", {{"seconds", 2.5}})["ok"].get<bool>());
    events = c.events;
    c.close();
    EXPECT_EQ(stop(), 0) << err_;
    unlink((dir_ + "/eeprom.bin").c_str());
  }
  EXPECT_GT(sessions[0].size(), 5u);
  EXPECT_EQ(sessions[0], sessions[1]);
}

TEST_F(ControlSocketTest, RealTimeBoardRunsOnItsOwnAndRunsWaitForIt) {
  ASSERT_TRUE(start(false));
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  EXPECT_EQ(c.hello()["mode"], "real");
  const uint64_t t0 = TimeOf(c.request("time"));
  usleep(200000);
  EXPECT_GT(TimeOf(c.request("time")), t0);
  json r = c.request("run", {{"seconds", 0.2}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  r = c.request("run", {{"pace", 2}});
  EXPECT_EQ(r["error"]["code"], "bad_args") << r;
  EXPECT_EQ(stop(), 0) << err_;
}

TEST_F(ControlSocketTest, TheSocketIsThisUsersAloneAndOtherFilesAreNotReplaced) {
  ASSERT_TRUE(start());
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second board-sim does not take a socket that is served.
  boardsimtest::Process second =
      boardsimtest::Start(BINARY_DIR, {"--virtual", "--control", socket_, "--eeprom", dir_ + "/2.bin"}, dir_);
  std::string out, err;
  EXPECT_EQ(boardsimtest::Finish(second, &out, &err, 20), 1);
  EXPECT_NE(err.find("is served by another board-sim (give another with --control PATH)"), std::string::npos) << err;
  EXPECT_EQ(stop(), 0) << err_;
  EXPECT_NE(lstat(socket_.c_str(), &st), 0);  // removed at the end

  const std::string file = dir_ + "/not-a-socket";
  std::ofstream(file) << "keep me\n";
  boardsimtest::Process third =
      boardsimtest::Start(BINARY_DIR, {"--virtual", "--control", file, "--eeprom", dir_ + "/3.bin"}, dir_);
  err.clear();
  EXPECT_EQ(boardsimtest::Finish(third, &out, &err, 20), 1);
  EXPECT_NE(err.find("exists and is not a socket"), std::string::npos) << err;
  std::ifstream kept(file);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");

  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  chmod(open.c_str(), 0777);
  boardsimtest::Process fourth =
      boardsimtest::Start(BINARY_DIR, {"--virtual", "--control", open + "/c.sock", "--eeprom", dir_ + "/4.bin"}, dir_);
  err.clear();
  EXPECT_EQ(boardsimtest::Finish(fourth, &out, &err, 20), 1);
  EXPECT_NE(err.find("is not a directory of this user's, closed to others"), std::string::npos) << err;
}

// Ctrl-C at the terminal ends board-sim as SIGTERM does, its socket file gone.
TEST_F(ControlSocketTest, CtrlCEndsItAndTakesTheSocketAway) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_TRUE(c.connect(socket_));
  c.send("run", {{"pace", 1.0}});
  ASSERT_TRUE(c.request("time")["ok"].get<bool>());
  kill(process_.pid, SIGINT);
  EXPECT_EQ(boardsimtest::Finish(process_, &out_, &err_, 30), 0) << err_;
  process_.pid = -1;
  struct stat st {};
  EXPECT_NE(lstat(socket_.c_str(), &st), 0);
}

}  // namespace
