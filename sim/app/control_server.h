// board-sim's control socket (--control PATH): line-delimited JSON, one
// object per line both ways (docs/control-protocol.md). Requests run console
// commands with typed results, runs move the board in virtual time, and
// subscribed clients get the board's events with their board times.
//
// The server never waits and never lets a client stop the board: serve()
// takes new clients, reads what has arrived and answers each complete line;
// a line that is no JSON object, too long, or an unknown or malformed
// request gets an error object and the connection goes on; a client that
// vanishes (mid-line or mid-run) is dropped and a run it held ends.
//
// Time: one run at a time, held by the client that asked for it (any other
// `run` gets `busy`); the loop of board-sim advances the board while
// wantsTime() and calls afterStep() between its slices. In real time the
// board runs anyway and a run only waits for its end.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "board.h"

namespace simapp {

class ControlServer {
 public:
  static constexpr int kProtocol = 1;
  static constexpr size_t kMaxClients = 16;
  // A request line longer than this gets `too_long` and is passed over to
  // its line feed.
  static constexpr size_t kLongestRequest = 64 * 1024;
  // A client that leaves this much of its replies and events unread is dropped.
  static constexpr size_t kLargestBacklog = 16u << 20;
  // Board values (temperatures, the fan, violations) are looked at this often.
  static constexpr sim::Nanos kSamplePeriod = 10 * sim::kMilli;

  ControlServer(sim::Board& board, bool realTime);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool listen(const std::string& path, std::string* error);
  void close();
  bool listening() const { return listenFd_ >= 0; }
  const std::string& path() const { return path_; }

  // Takes a connected stream socket (non-blocking) as a client of its own,
  // as if it had come on the socket; `web`: it is a front panel's
  // connection (its hello says so). False, and the descriptor left to the
  // caller, when kMaxClients are served already.
  bool adopt(int fd, bool web);

  void addPollFds(std::vector<pollfd>* fds) const;
  // Takes new clients, answers what has arrived, sends what waits.
  void serve();

  // Virtual time: a run is under way and the board should move. The next
  // step ends at `*until` (board time); `*waitMs` is how long to wait for
  // requests first (a paced run ahead of the wall clock), 0 when none.
  bool wantsTime() const;
  void nextStep(sim::Nanos* until, int* waitMs) const;
  // True when the board should stop inside a step (an event to look at).
  bool stopInStep() const;
  // A run until an event, or a wait, looks at the events inside a step;
  // without one a step can run straight to its end.
  bool watchesEvents() const;
  // After the board moved: board values sampled, events delivered, runs
  // and waits that are over answered.
  void afterStep();

  size_t clients() const { return clients_.size(); }

 private:
  struct Client;
  struct Condition;
  struct Run;
  struct Wait;
  struct Event {
    std::string kind;
    sim::Nanos time;
    std::shared_ptr<nlohmann::json> body;  // the whole event object
  };

  sim::Board& board_;
  bool realTime_;
  int listenFd_ = -1;
  std::string path_;
  uint64_t nextClientId_ = 1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<Run> run_;
  std::vector<std::unique_ptr<Wait>> waits_;
  std::vector<Event> queue_;     // raised by the board, not yet looked at
  std::shared_ptr<bool> alive_;  // false once the server has gone (the board's callbacks outlive it)
  sim::Nanos nextSample_ = 0;
  std::map<std::string, double> sampled_;
  size_t violationsSeen_ = 0;
  std::string typedLine_;  // serial text typed since the last line feed
  std::vector<std::string> logSeen_;
  bool logDirty_ = false;  // the EEPROM was written since the log was looked at
  sim::Nanos logChangedAt_ = 0;
  // The host's running, stuck and held_by_supervisor as last reported.
  bool hostState_[3] = {};

  void hookBoard();
  void raise(const std::string& kind, sim::Nanos time, nlohmann::json fields);
  void sample();
  void deliver(const Event& e);
  // The events raised so far: delivered, and matched against the run and the waits.
  void processQueue();
  void flushThrottled(bool all);
  void finishRuns();

  void accept();
  void addClient(int fd, bool web);
  void sampleHost();
  bool receive(Client& c);
  void handleLine(Client& c, const std::string& line);
  void request(Client& c, const nlohmann::json& id, const std::string& cmd, const nlohmann::json& args);
  void startRun(Client& c, const nlohmann::json& id, const nlohmann::json& args);
  void startWait(Client& c, const nlohmann::json& id, const nlohmann::json& args);
  void endRun(const std::string& reason, const nlohmann::json* event);
  void subscribe(Client& c, const nlohmann::json& id, const nlohmann::json& args, bool on);
  void console(Client& c, const nlohmann::json& id, const std::string& line);
  Client* find(uint64_t id);
  void send(Client& c, const nlohmann::json& message);
  void reply(Client& c, const nlohmann::json& id, nlohmann::json result);
  void fail(Client& c, const nlohmann::json& id, const std::string& code, const std::string& message);
  bool flush(Client& c);
  void drop(size_t index);
};

}  // namespace simapp
