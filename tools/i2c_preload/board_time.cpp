// Board time for a host program run under the preload library: with
// BOARD_SIM_TIME_SOCKET naming a board-sim control socket (board-sim
// --control PATH, in --virtual), the program's clock reads give the board's
// time and its sleeps run the board until the sleep's end, so a daemon that
// sleeps 5 s between two watchdog kicks kicks every 5 board seconds, as fast
// as the simulator goes and the same way every run.
//
// Mapped: clock_gettime of the monotonic clocks (MONOTONIC, _RAW, _COARSE,
// BOOTTIME: board time) and of the real-time clocks (REALTIME, _COARSE,
// TAI: BOARD_SIM_TIME_EPOCH_NS, or the wall clock at the first read, plus
// board time), gettimeofday and time; nanosleep, clock_nanosleep on those
// clocks (relative or TIMER_ABSTIME), usleep, sleep, and poll, ppoll, select
// and pselect on no descriptor with a time-out (ppoll and pselect without a
// signal mask). Everything else (CPU-time clocks, waits on descriptors, an
// endless wait on nothing, a wait with a signal mask) goes to the C
// library unchanged. Without the variable, in a board-sim that runs in real
// time, and inside board-sim itself, nothing is mapped.
//
// The link is board-sim's control protocol, one JSON object a line: `time`
// reads the board's time, `run {"until_ns":T}` moves it to T and answers
// when it got there, `pause` ends our run early. While another client runs
// the board (`busy`), a sleep waits for board time to pass its end instead.
// A signal that interrupts a sleep ends it at once with EINTR (and the time
// left), as the kernel's sleeps do whatever SA_RESTART says. Clock reads
// never go backwards; a read while another thread of the program holds the
// link (a sleep under way) gives the last time seen.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr const char* kSocketVariable = "BOARD_SIM_TIME_SOCKET";
constexpr const char* kEpochVariable = "BOARD_SIM_TIME_EPOCH_NS";
constexpr int64_t kNsPerSecond = 1000000000;
// A reply line longer than this is no reply of ours: the link is dropped.
constexpr size_t kMaxLine = 1 << 20;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Libc {
  int (*clock_gettime)(clockid_t, timespec*) = Next<decltype(clock_gettime)>("clock_gettime");
  int (*gettimeofday)(timeval*, void*) = Next<decltype(gettimeofday)>("gettimeofday");
  time_t (*time)(time_t*) = Next<decltype(time)>("time");
  int (*nanosleep)(const timespec*, timespec*) = Next<decltype(nanosleep)>("nanosleep");
  int (*clock_nanosleep)(clockid_t, int, const timespec*,
                         timespec*) = Next<decltype(clock_nanosleep)>("clock_nanosleep");
  int (*usleep)(useconds_t) = Next<decltype(usleep)>("usleep");
  unsigned (*sleep)(unsigned) = Next<decltype(sleep)>("sleep");
  int (*poll)(pollfd*, nfds_t, int) = Next<decltype(poll)>("poll");
  int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*) = Next<decltype(ppoll)>("ppoll");
  int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*) = Next<decltype(select)>("select");
  int (*pselect)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*) = Next<decltype(pselect)>("pselect");
  int (*close)(int) = Next<decltype(close)>("close");
};

const Libc& C() {
  static const Libc libc;
  return libc;
}

enum class Clock { kNone, kMonotonic, kRealtime };

Clock KindOf(clockid_t id) {
  switch (id) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME: return Clock::kMonotonic;
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI: return Clock::kRealtime;
    default: return Clock::kNone;
  }
}

int64_t ToNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }
timespec ToTimespec(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  t.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return t;
}
bool Valid(const timespec* t) { return t != nullptr && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < kNsPerSecond; }

// ------------------------------------------------------------ the link

// Where the value of "key" starts in a line of JSON (nullptr when the key
// is missing). The messages are flat and known, so a key is looked up by
// its quoted name followed by a colon, blanks allowed around it.
const char* ValueOf(const std::string& line, const char* key) {
  const std::string quoted = std::string("\"") + key + "\"";
  for (size_t at = line.find(quoted); at != std::string::npos; at = line.find(quoted, at + 1)) {
    const char* p = line.c_str() + at + quoted.size();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != ':') continue;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
  }
  return nullptr;
}

bool NumberField(const std::string& line, const char* key, int64_t& value) {
  const char* p = ValueOf(line, key);
  if (p == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(p, &end, 10);
  if (end == p || errno != 0) return false;
  value = v;
  return true;
}

// Whether "key" holds exactly `text` (a JSON literal such as true, or a
// quoted string such as "\"busy\"").
bool FieldIs(const std::string& line, const char* key, const char* text) {
  const char* p = ValueOf(line, key);
  return p != nullptr && strncmp(p, text, strlen(text)) == 0;
}

struct Reply {
  bool ok = false;
  bool busy = false;
  int64_t timeNs = -1;
};

class Link {
 public:
  // The board's time, or -1 when the link is not there (then nothing is mapped).
  int64_t Time(bool& interrupted) {
    Reply r;
    if (!Request("time", "", r, interrupted) || !r.ok) return -1;
    return Seen(r.timeNs);
  }

  // Runs the board until board time `until` (ns); false when a signal came
  // first (the board then stands where the run got to).
  bool RunUntil(int64_t until) {
    for (;;) {
      bool interrupted = false;
      const int64_t now = Time(interrupted);
      if (interrupted) return false;
      if (now < 0 || now >= until) return true;
      Reply r;
      const std::string args = "{\"until_ns\":" + std::to_string(until) + "}";
      if (!Request("run", args, r, interrupted)) return !interrupted;
      if (interrupted) return false;
      if (r.ok) {
        Seen(r.timeNs);
        return true;
      }
      if (!r.busy) return true;  // refused for good: the sleep ends here
      // Another client runs the board: let its run move time on.
      const timespec pause{0, 1000000};
      if (C().nanosleep(&pause, nullptr) != 0 && errno == EINTR) return false;
    }
  }

  // Read without the lock (set once the link is up, only ever growing).
  int64_t LastSeen() const { return last_.load(); }
  int64_t EpochNs() const { return epoch_.load(); }
  bool Up() { return Connect(); }

  // fork(): the child gets a link of its own when it first needs one.
  void ForgetInChild() {
    if (fd_ >= 0) C().close(fd_);
    fd_ = -1;
    buffer_.clear();
    tried_ = false;
  }

 private:
  int64_t Seen(int64_t t) {
    if (t > last_.load()) last_.store(t);
    return last_.load();
  }

  bool Connect() {
    if (fd_ >= 0) return true;
    if (tried_) return false;
    tried_ = true;
    const char* path = getenv(kSocketVariable);
    if (path == nullptr || *path == '\0') return false;
    sockaddr_un addr{};
    if (strlen(path) >= sizeof addr.sun_path) return Fail(path, "the path is too long");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(path, strerror(errno));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      C().close(fd);
      return Fail(path, strerror(e));
    }
    fd_ = fd;
    std::string hello;
    bool interrupted = false;
    while (!ReadLine(hello, interrupted, nullptr)) {
      if (!interrupted) return Drop(path, "no greeting");
    }
    int64_t t = 0;
    if (!FieldIs(hello, "event", "\"hello\"") || !NumberField(hello, "time_ns", t)) {
      return Drop(path, "not a board-sim control socket");
    }
    if (!FieldIs(hello, "mode", "\"virtual\"")) {
      // A board in real time: the program's own clock already is the board's.
      C().close(fd_);
      fd_ = -1;
      return false;
    }
    Seen(t);
    wasUp_.store(true);
    int64_t epoch = 0;
    const char* named = getenv(kEpochVariable);
    char* end = nullptr;
    if (named != nullptr && *named != '\0' && (epoch = strtoll(named, &end, 10), *end == '\0')) {
      epoch_.store(epoch);
    } else {
      timespec wall{};
      C().clock_gettime(CLOCK_REALTIME, &wall);
      epoch_.store(ToNs(wall) - t);
    }
    return true;
  }

  bool Fail(const char* path, const char* why) {
    fprintf(stderr, "board time: cannot reach %s (%s); the program runs in real time\n", path, why);
    return false;
  }
  bool Drop(const char* path, const char* why) {
    C().close(fd_);
    fd_ = -1;
    return Fail(path, why);
  }

  // One request and its reply. `interrupted`: a signal arrived while the
  // reply was awaited; a run is then paused and its reply still taken.
  bool Request(const char* cmd, const std::string& args, Reply& reply, bool& interrupted) {
    if (!Connect()) return false;
    // Signals wait while the request goes out and are let in only inside
    // the wait for its reply (ppoll with the program's own mask), so one
    // that comes just before the wait still ends it.
    SignalsHeld held;
    const int64_t id = ++nextId_;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\"";
    if (!args.empty()) line += ",\"args\":" + args;
    line += "}\n";
    if (!SendLine(line)) return Lost();
    bool paused = false;
    for (;;) {
      std::string got;
      bool signalled = false;
      if (!ReadLine(got, signalled, &held.programMask)) {
        if (!signalled) return Lost();
        interrupted = true;
        if (!paused && strcmp(cmd, "run") == 0) {
          paused = true;
          if (!SendLine("{\"id\":" + std::to_string(++nextId_) + ",\"cmd\":\"pause\"}\n")) return Lost();
        }
        continue;
      }
      int64_t gotId = 0;
      if (!NumberField(got, "id", gotId) || gotId != id) continue;  // an event, or a late reply
      reply.ok = FieldIs(got, "ok", "true");
      reply.busy = FieldIs(got, "code", "\"busy\"");
      int64_t t = 0;
      if (NumberField(got, "time_ns", t)) reply.timeNs = t;
      if (reply.ok && reply.timeNs < 0) reply.timeNs = last_.load();
      return true;
    }
  }

  bool Lost() {
    fprintf(stderr, "board time: the board-sim control link ended; the program runs in real time\n");
    C().close(fd_);
    fd_ = -1;
    timespec now{};
    C().clock_gettime(CLOCK_MONOTONIC, &now);
    lostAtReal_ = ToNs(now);
    lost_.store(true);
    return false;
  }

 public:
  // Once the link has gone, the clocks go on from the last board time at
  // the wall clock's pace, so they never go backwards.
  bool Gone() const { return lost_.load(); }
  int64_t SinceGone() const {
    timespec now{};
    C().clock_gettime(CLOCK_MONOTONIC, &now);
    return last_.load() + (ToNs(now) - lostAtReal_);
  }
  // The link was up once: a clock read may then take the last time seen.
  bool WasUp() const { return wasUp_.load(); }

 private:
  bool SendLine(const std::string& line) {
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      const ssize_t k = send(fd_, p, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // A whole line (without its line feed); false on end of link or error, or
  // with `signalled` when a signal handler ran while waiting (ppoll is never
  // restarted after one, so this is seen whatever SA_RESTART says). `mask`:
  // the signal mask to wait with (nullptr: the one in force).
  bool ReadLine(std::string& line, bool& signalled, const sigset_t* mask) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (buffer_.size() > kMaxLine) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = C().ppoll(&p, 1, nullptr, mask);
      if (ready < 0) {
        if (errno == EINTR) {
          signalled = true;
          return false;
        }
        return false;
      }
      char chunk[4096];
      const ssize_t k = recv(fd_, chunk, sizeof chunk, 0);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(k));
    }
  }

  struct SignalsHeld {
    sigset_t programMask;
    SignalsHeld() {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &programMask);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &programMask, nullptr); }
  };

  int fd_ = -1;
  bool tried_ = false;
  int64_t nextId_ = 0;
  std::atomic<int64_t> last_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> wasUp_{false};
  int64_t lostAtReal_ = 0;
  std::atomic<int64_t> epoch_{0};
  std::string buffer_;
};

// One link per process, taken by one thread at a time.
alignas(std::mutex) unsigned char gLockStorage[sizeof(std::mutex)];
std::mutex* gLock = new (gLockStorage) std::mutex;
Link gLink;
bool gOff = false;  // inside board-sim: nothing is mapped

void ChildAfterFork() {
  // The parent's link and lock stay the parent's.
  gLock = new (gLockStorage) std::mutex;
  gLink.ForgetInChild();
}

__attribute__((constructor)) void SetUp() {
  C();
  gOff = strcmp(program_invocation_short_name, "board-sim") == 0;
  pthread_atfork(nullptr, nullptr, ChildAfterFork);
}

bool Mapped() {
  if (gOff || getenv(kSocketVariable) == nullptr) return false;
  std::lock_guard<std::mutex> hold(*gLock);
  return gLink.Up();
}

// Board time in ns for a clock read, or -1 when not mapped.
int64_t BoardNow() {
  if (gOff || getenv(kSocketVariable) == nullptr) return -1;
  if (gLink.Gone()) return gLink.SinceGone();
  std::unique_lock<std::mutex> hold(*gLock, std::try_to_lock);
  if (!hold.owns_lock()) {
    // A sleep of another thread holds the link: the last time seen; before
    // the link's first greeting, wait for it.
    if (gLink.WasUp()) return gLink.LastSeen();
    hold.lock();
  }
  if (!gLink.Up()) return gLink.Gone() ? gLink.SinceGone() : -1;
  bool interrupted = false;
  const int64_t t = gLink.Time(interrupted);
  if (t >= 0) return t;
  return gLink.Gone() ? gLink.SinceGone() : gLink.LastSeen();
}

int64_t Epoch() { return gLink.EpochNs(); }

// The link went during a sleep: the rest of it on the wall clock.
int SleepRestInRealTime(int64_t until) {
  const int64_t rest = until - gLink.SinceGone();
  if (rest <= 0) return 0;
  const timespec t = ToTimespec(rest);
  return C().nanosleep(&t, nullptr);
}

// Sleeps `ns` of board time; 0, or -1 with errno EINTR and the board time
// still to sleep in `left`.
int SleepNs(int64_t ns, int64_t* left) {
  if (ns <= 0) return 0;
  std::lock_guard<std::mutex> hold(*gLock);
  bool interrupted = false;
  const int64_t now = gLink.Time(interrupted);
  if (interrupted) {
    if (left != nullptr) *left = ns;
    errno = EINTR;
    return -1;
  }
  if (now < 0) return 1;  // the link is gone: the caller sleeps in real time
  const int64_t until = now + ns;
  if (gLink.RunUntil(until)) return gLink.Gone() ? SleepRestInRealTime(until) : 0;
  if (left != nullptr) {
    const int64_t rest = until - gLink.LastSeen();
    *left = rest > 0 ? rest : 0;
  }
  errno = EINTR;
  return -1;
}

// Sleeps until board time `until` (ns); 0 or -1 with EINTR; 1 when unmapped.
int SleepUntilNs(int64_t until) {
  std::lock_guard<std::mutex> hold(*gLock);
  bool interrupted = false;
  const int64_t now = gLink.Time(interrupted);
  if (interrupted) {
    errno = EINTR;
    return -1;
  }
  if (now < 0) return 1;
  if (now >= until) return 0;
  if (gLink.RunUntil(until)) return gLink.Gone() ? SleepRestInRealTime(until) : 0;
  errno = EINTR;
  return -1;
}

// A time-out of poll/select style (ns, or -1 endless) on no descriptor:
// 0 when done, -1 with EINTR, 1 when the caller must use the C library.
int WaitNothing(int64_t ns) {
  if (ns < 0 || !Mapped()) return 1;
  if (ns == 0) return 0;
  const int r = SleepNs(ns, nullptr);
  return r;
}

bool NoDescriptors(int n, fd_set* r, fd_set* w, fd_set* e) {
  if (n <= 0) return true;
  for (fd_set* set : {r, w, e}) {
    if (set == nullptr) continue;
    for (int fd = 0; fd < n && fd < FD_SETSIZE; ++fd) {
      if (FD_ISSET(fd, set)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, timespec* out) {
  const Clock kind = KindOf(id);
  if (kind == Clock::kNone) return C().clock_gettime(id, out);
  const int64_t now = BoardNow();
  if (now < 0) return C().clock_gettime(id, out);
  *out = ToTimespec(kind == Clock::kRealtime ? Epoch() + now : now);
  return 0;
}

__attribute__((visibility("default"))) int gettimeofday(timeval* tv, void* tz) {
  const int64_t now = BoardNow();
  if (now < 0) return C().gettimeofday(tv, tz);
  if (tz != nullptr) C().gettimeofday(nullptr, tz);
  const int64_t wall = Epoch() + now;
  tv->tv_sec = static_cast<time_t>(wall / kNsPerSecond);
  tv->tv_usec = static_cast<suseconds_t>((wall % kNsPerSecond) / 1000);
  return 0;
}

__attribute__((visibility("default"))) time_t time(time_t* out) {
  const int64_t now = BoardNow();
  if (now < 0) return C().time(out);
  const time_t t = static_cast<time_t>((Epoch() + now) / kNsPerSecond);
  if (out != nullptr) *out = t;
  return t;
}

__attribute__((visibility("default"))) int nanosleep(const timespec* req, timespec* rem) {
  if (!Mapped()) return C().nanosleep(req, rem);
  if (!Valid(req)) {
    errno = req == nullptr ? EFAULT : EINVAL;
    return -1;
  }
  int64_t left = 0;
  const int r = SleepNs(ToNs(*req), &left);
  if (r == 1) return C().nanosleep(req, rem);
  if (r < 0 && rem != nullptr) *rem = ToTimespec(left);
  return r;
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t id, int flags, const timespec* req,
                                                           timespec* rem) {
  const Clock kind = KindOf(id);
  if (kind == Clock::kNone || !Mapped()) return C().clock_nanosleep(id, flags, req, rem);
  if (req == nullptr) return EFAULT;
  if (!Valid(req)) return EINVAL;
  const int saved = errno;
  int r = 0;
  if (flags & TIMER_ABSTIME) {
    const int64_t until = kind == Clock::kRealtime ? ToNs(*req) - Epoch() : ToNs(*req);
    r = SleepUntilNs(until);
  } else {
    int64_t left = 0;
    r = SleepNs(ToNs(*req), &left);
    if (r < 0 && rem != nullptr) *rem = ToTimespec(left);
  }
  errno = saved;
  if (r == 1) return C().clock_nanosleep(id, flags, req, rem);
  return r < 0 ? EINTR : 0;
}

__attribute__((visibility("default"))) int usleep(useconds_t us) {
  if (!Mapped()) return C().usleep(us);
  const int r = SleepNs(static_cast<int64_t>(us) * 1000, nullptr);
  return r == 1 ? C().usleep(us) : r;
}

__attribute__((visibility("default"))) unsigned sleep(unsigned seconds) {
  if (!Mapped()) return C().sleep(seconds);
  int64_t left = 0;
  const int r = SleepNs(static_cast<int64_t>(seconds) * kNsPerSecond, &left);
  if (r == 1) return C().sleep(seconds);
  if (r == 0) return 0;
  // As the C library's: the seconds left, rounded up.
  return static_cast<unsigned>((left + kNsPerSecond - 1) / kNsPerSecond);
}

__attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t n, int timeoutMs) {
  if (n == 0) {
    const int r = WaitNothing(timeoutMs < 0 ? -1 : static_cast<int64_t>(timeoutMs) * 1000000);
    if (r != 1) return r;
  }
  return C().poll(fds, n, timeoutMs);
}

__attribute__((visibility("default"))) int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  if (n == 0 && timeout != nullptr && mask == nullptr) {
    if (!Valid(timeout)) {
      errno = EINVAL;
      return -1;
    }
    const int r = WaitNothing(ToNs(*timeout));
    if (r != 1) return r;
  }
  return C().ppoll(fds, n, timeout, mask);
}

__attribute__((visibility("default"))) int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
  if (timeout != nullptr && NoDescriptors(n, r, w, e)) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
      errno = EINVAL;
      return -1;
    }
    const int64_t ns = (static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec) * 1000;
    const int done = WaitNothing(ns);
    if (done != 1) {
      // Linux leaves the time not slept in the time-out; a whole wait leaves 0.
      if (done == 0) *timeout = timeval{0, 0};
      for (fd_set* set : {r, w, e}) {
        if (set != nullptr) FD_ZERO(set);
      }
      return done;
    }
  }
  return C().select(n, r, w, e, timeout);
}

__attribute__((visibility("default"))) int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const timespec* timeout,
                                                   const sigset_t* mask) {
  if (timeout != nullptr && mask == nullptr && NoDescriptors(n, r, w, e)) {
    if (!Valid(timeout)) {
      errno = EINVAL;
      return -1;
    }
    const int done = WaitNothing(ToNs(*timeout));
    if (done != 1) {
      for (fd_set* set : {r, w, e}) {
        if (set != nullptr) FD_ZERO(set);
      }
      return done;
    }
  }
  return C().pselect(n, r, w, e, timeout, mask);
}

}  // extern "C"
