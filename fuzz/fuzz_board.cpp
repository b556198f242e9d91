#include "fuzz_board.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "bus/i2c_pin_interface.h"
#include "core/main_wdg.h"
#include "devices/host_debug_link.h"
#include "devices/serial_terminal.h"
#include "mcu/firmware_link.h"
#include "serial/Uart.h"

// The firmware library's source-coverage counts (the coverage-fuzz preset;
// a no-op in other builds): a child ends with _exit, which skips the
// runtime's own write at exit, so it writes them itself.
extern "C" int SimWriteCoverageCounts(void);

namespace fuzzboard {

namespace {
constexpr sim::Nanos kStartLimit = 10 * sim::kSecond;
constexpr const char* kVersionAnswer = "SwVer KV8462 V1.27";

// Runs until cond() holds, looking every `slice` of board time: unwatched
// in between, the board runs the firmware's polling loops in fast-forward
// (a watched run steps through every read). Stops at most `slice` after
// cond() first held; for conditions that, once true, stay so.
bool RunUntilLooking(sim::Board& board, const std::function<bool()>& cond, sim::Nanos timeout,
                     sim::Nanos slice = sim::kMilli) {
  const sim::Nanos end = board.now() + timeout;
  while (!cond()) {
    if (board.now() >= end) return false;
    board.runFor(std::min(slice, end - board.now()));
  }
  return true;
}

std::unique_ptr<sim::Board>& Holder() {
  static std::unique_ptr<sim::Board> board;
  return board;
}
sim::Eeprom24c02::Image& Formatted() {
  static sim::Eeprom24c02::Image image = sim::Eeprom24c02::blankImage();
  return image;
}
bool Started(sim::Board& board) {
  return RunUntilLooking(
      board, [] { return InitAllPrevDone == 1; }, kStartLimit);
}

StartPoint& TheStartPoint() {
  static StartPoint point = StartPoint::Started;
  return point;
}

// ---- coverage counters handed from the child back to the fuzzer process

// The engine's inline 8-bit counters of every loaded object (the fuzzer,
// the firmware library, ...): the section the compiler puts them in,
// found in each object's file. Empty with an engine that keeps its map in
// shared memory (AFL++), where the child's counts reach it by themselves.
struct Region {
  uint8_t* start;
  size_t size;
};

void FindCounters(const char* path, uintptr_t bias, std::vector<Region>* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* map =
      fstat(fd, &st) == 0 && st.st_size > 0 ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return;
  const size_t fileSize = static_cast<size_t>(st.st_size);
  const auto* base = static_cast<const unsigned char*>(map);
  ElfW(Ehdr) eh;
  std::memcpy(&eh, base, sizeof eh < fileSize ? sizeof eh : 0);
  const bool elf = fileSize >= sizeof eh && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
                   eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shoff < fileSize &&
                   eh.e_shnum <= (fileSize - eh.e_shoff) / sizeof(ElfW(Shdr)) && eh.e_shstrndx < eh.e_shnum;
  if (elf) {
    const auto section = [&](size_t i) {
      ElfW(Shdr) sh;
      std::memcpy(&sh, base + eh.e_shoff + i * sizeof sh, sizeof sh);
      return sh;
    };
    const ElfW(Shdr) names = section(eh.e_shstrndx);
    constexpr char kName[] = "__sancov_cntrs";
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      const ElfW(Shdr) sh = section(i);
      if (sh.sh_addr == 0 || sh.sh_size == 0 || names.sh_offset >= fileSize || sh.sh_name >= names.sh_size ||
          names.sh_offset + sh.sh_name + sizeof kName > fileSize)
        continue;
      if (std::memcmp(base + names.sh_offset + sh.sh_name, kName, sizeof kName) == 0)
        out->push_back({reinterpret_cast<uint8_t*>(bias + sh.sh_addr), sh.sh_size});
    }
  }
  munmap(map, fileSize);
}

int CollectCounters(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Region>*>(data);
  const char* name = info->dlpi_name;
  FindCounters(name != nullptr && name[0] != '\0' ? name : "/proc/self/exe", info->dlpi_addr, out);
  return 0;
}

struct Counters {
  std::vector<Region> regions;
  uint8_t* shared = nullptr;  // shared with the children, all regions in turn
  size_t size = 0;
};

Counters& TheCounters() {
  static Counters c = [] {
    Counters made;
    dl_iterate_phdr(CollectCounters, &made.regions);
    for (const Region& r : made.regions) {
      made.size += r.size;
      // A chip reset restores the firmware library's data; its counters
      // stay, so what an input covered before a reset still counts.
      sim::FirmwareLink::keepAtRestore(r.start, r.size);
    }
    if (made.size > 0) {
      void* p = mmap(nullptr, made.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) Finding("no shared memory for the coverage counters");
      made.shared = static_cast<uint8_t*>(p);
    }
    return made;
  }();
  return c;
}

// In the input's process: its counters to the shared copy.
void CountersToShared() {
  Counters& c = TheCounters();
  size_t at = 0;
  for (const Region& r : c.regions) {
    std::memcpy(c.shared + at, r.start, r.size);
    at += r.size;
  }
}

// In the fuzzer process: the input's counts added to its own (saturating),
// so that what the fuzzer process ran itself, and every earlier run of the
// same input, count as well.
void AddCounters() {
  Counters& c = TheCounters();
  size_t at = 0;
  for (const Region& r : c.regions) {
    for (size_t i = 0; i < r.size; ++i) {
      const unsigned sum = r.start[i] + c.shared[at + i];
      r.start[i] = static_cast<uint8_t>(sum > 255u ? 255u : sum);
    }
    at += r.size;
  }
}

// ---- the process that keeps the started board

// The fuzzer process forks, before the engine has built its tables, one
// process that holds the started board; that process keeps a child forked
// from it waiting for the next input at all times, so an input meets a
// process that is ready: it runs the input, hands its counters and its
// result straight to the fuzzer process and ends, while the keeper forks
// the next one. Neither the fork nor the end of a process lies between two
// inputs. Forking the small keeper instead of the fuzzer process (whose
// corpus tables are tens of megabytes) keeps the fork cheap. The input's
// bytes, what an input hands back and the counters travel through shared
// memory, the requests and results through pipes; a child that ends
// without a result (abort, crash) is reported by the keeper instead.
// A fork takes about 1.5 ms, some inputs less: two children wait at a
// time, so that a few short inputs in a row do not wait for forks.
constexpr size_t kMaxInput = 1 << 20;
constexpr size_t kMaxHandBack = 4096;
constexpr int kChildren = 3;  // one running the input, two waiting for the next

struct Request {
  InputFunction function;
  size_t size;
};

// Where a child stands, in shared memory: the keeper reports a child that
// ended after it took a request and before it gave its result.
enum ChildState : int { kWaiting, kRunning, kReported };

struct Shared {
  uint8_t input[kMaxInput];
  size_t handBackSize;
  uint8_t handBack[kMaxHandBack];
  volatile int state[kChildren];
};

struct Keeper {
  pid_t pid = -1;
  int requests = -1;  // fuzzer -> the waiting child
  int results = -1;   // child (or keeper) -> fuzzer: 0, or the wait status of a child that failed
  Shared* shared = nullptr;
};

Keeper* gKeeper = nullptr;  // in a child: the keeper's pipes and memory

bool ReadAll(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* from, size_t n) {
  const auto* p = static_cast<const char*>(from);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

long long MicrosNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A child of the keeper: waits for one request, runs it, reports, ends.
[[noreturn]] void RunOneInput(Keeper& k, int slot) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  Request req{};
  if (!ReadAll(k.requests, &req, sizeof req)) _exit(0);  // the fuzzer has ended
  k.shared->state[slot] = kRunning;
  k.shared->handBackSize = 0;
  const bool times = std::getenv("FUZZBOARD_TIMES") != nullptr;
  const long long runStart = times ? MicrosNow() : 0;
  const sim::Nanos begin = TheBoard().now();
  try {
    req.function(k.shared->input, req.size);
  } catch (const std::exception& e) {
    Finding(std::string("exception: ") + e.what());
  } catch (...) {
    Finding("an exception of an unknown type");
  }
  CountersToShared();
  if (times) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "board time: %lld us, run %lld us, %ld page faults\n",
                 static_cast<long long>((TheBoard().now() - begin) / 1000), MicrosNow() - runStart,
                 ru.ru_minflt - before.ru_minflt);
  }
  SimWriteCoverageCounts();
  std::fflush(nullptr);
  k.shared->state[slot] = kReported;
  const int ok = 0;
  WriteAll(k.results, &ok, sizeof ok);
  _exit(0);
}

pid_t Spawn(Keeper& k, int slot) {
  k.shared->state[slot] = kWaiting;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) RunOneInput(k, slot);
  return child;
}

[[noreturn]] void KeeperLoop(Keeper& k) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  gKeeper = &k;
  FreshStart(FormattedImage());
  WaitUntilHostBusFree();  // the clock read after start-up: most of a second
  if (TheStartPoint() == StartPoint::StoreRead) {
    // Power lost and back; the children start where the firmware first
    // addresses the store: nothing before has read it, so an image put
    // there then is the store the power-on found.
    sim::Board& board = TheBoard();
    board.eeprom().setContents(FormattedImage());
    const uint64_t before = board.eepromPins().transactionsSeen();
    board.powerCycle();
    board.terminal().clearReceived();
    board.hostDebug().clearSessions();
    if (!board.runUntil([&board, before] { return board.eepromPins().transactionsSeen() != before; }, kStartLimit))
      Finding("the firmware does not address the store after a power-on");
  }
  pid_t children[kChildren];
  for (int i = 0; i < kChildren; ++i) children[i] = Spawn(k, i);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;
    }
    int slot = 0;
    while (slot < kChildren && children[slot] != ended) ++slot;
    if (slot == kChildren) continue;
    // A child that took an input and ended before its result: the input's
    // finding. A waiting child that failed (killed from outside) ends the
    // fuzzer too, with its status.
    const int state = k.shared->state[slot];
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (state == kRunning || (state == kWaiting && !clean)) {
      if (status == 0) status = -1;
      if (!WriteAll(k.results, &status, sizeof status)) break;
    }
    children[slot] = Spawn(k, slot);
    if (children[slot] < 0) {
      const int failed = -1;
      WriteAll(k.results, &failed, sizeof failed);
      break;
    }
  }
  _exit(0);
}

Keeper& TheKeeper() {
  static Keeper k = [] {
    Keeper made;
    TheCounters();
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int toKeeper[2], fromKeeper[2];
    if (p == MAP_FAILED || pipe2(toKeeper, O_CLOEXEC) != 0 || pipe2(fromKeeper, O_CLOEXEC) != 0)
      Finding(std::string("no pipes or shared memory for the inputs: ") + std::strerror(errno));
    made.shared = static_cast<Shared*>(p);
    std::fflush(nullptr);
    made.pid = fork();
    if (made.pid < 0) Finding(std::string("fork: ") + std::strerror(errno));
    if (made.pid == 0) {
      close(toKeeper[1]);
      close(fromKeeper[0]);
      made.requests = toKeeper[0];
      made.results = fromKeeper[1];
      KeeperLoop(made);
    }
    close(toKeeper[0]);
    close(fromKeeper[1]);
    made.requests = toKeeper[1];
    made.results = fromKeeper[0];
    return made;
  }();
  return k;
}
}  // namespace

void ForkKeeper() { TheKeeper(); }

bool ChooseStartPoint(StartPoint point) {
  TheStartPoint() = point;
  return true;
}

void StartFromStore(const sim::Eeprom24c02::Image& image) {
  if (TheStartPoint() != StartPoint::StoreRead) Finding("StartFromStore needs the store-read start point");
  TheBoard().eeprom().setContents(image);
  WaitUntilStarted();
}

int OnStartedBoard(const uint8_t* data, size_t size, InputFunction input) {
  if (size > kMaxInput) return -1;
  Keeper& k = TheKeeper();
  if (size > 0) std::memcpy(k.shared->input, data, size);
  const Request req{input, size};
  int status = -1;
  if (!WriteAll(k.requests, &req, sizeof req) || !ReadAll(k.results, &status, sizeof status))
    Finding("the process keeping the started board has gone");
  if (status == 0) {
    AddCounters();
    return 0;
  }
  if (status == -1) std::fprintf(stderr, "finding: no process for the input\n");
  else if (WIFSIGNALED(status))
    std::fprintf(stderr, "finding: the input's process ended by signal %d\n", WTERMSIG(status));
  else std::fprintf(stderr, "finding: the input's process ended with status %d\n", WEXITSTATUS(status));
  std::fflush(stderr);
  std::abort();
}

void HandBack(const uint8_t* data, size_t size) {
  if (gKeeper == nullptr || size > kMaxHandBack) Finding("nothing to hand back to, or too much");
  std::memcpy(gKeeper->shared->handBack, data, size);
  gKeeper->shared->handBackSize = size;
}

std::vector<uint8_t> HandedBack() {
  const Shared* shared = TheKeeper().shared;
  return std::vector<uint8_t>(shared->handBack, shared->handBack + shared->handBackSize);
}

void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

sim::Board& TheBoard() {
  auto& board = Holder();
  if (!board) {
    board = std::make_unique<sim::Board>();
    if (!Started(*board)) Finding("the board does not start on a blank store");
    board->runFor(2 * sim::kSecond);  // the clock read and the format are done
    Formatted() = board->eeprom().contents();
  }
  return *board;
}

const sim::Eeprom24c02::Image& FormattedImage() {
  TheBoard();
  return Formatted();
}

void FreshStart(const sim::Eeprom24c02::Image& image) {
  sim::Board& board = TheBoard();
  board.eeprom().setContents(image);
  board.powerCycle();
  board.terminal().clearReceived();
  board.hostDebug().clearSessions();
  if (!Started(board)) Finding("no start-up within 10 s of a power-on");
}

bool RunUntilLooking(const std::function<bool()>& cond, sim::Nanos timeout, sim::Nanos slice) {
  return RunUntilLooking(TheBoard(), cond, timeout, slice);
}

void WaitUntilStarted() {
  if (!Started(TheBoard())) Finding("no start-up within 10 s");
}

void WaitUntilHostBusFree() {
  if (!RunUntilLooking(
          TheBoard(), [] { return GetSystemClock == 0; }, kStartLimit))
    Finding("the clock read after start-up does not end");
}

void RunUntilSerialQuiet(sim::Nanos quiet, sim::Nanos limit) {
  sim::Board& board = TheBoard();
  sim::SerialTerminal& t = board.terminal();
  const sim::Nanos end = board.now() + limit;
  while (board.now() < end) {
    const sim::Nanos lastByte = t.received().empty() ? 0 : t.received().back().time;
    if (!t.typing() && board.now() - lastByte >= quiet) return;
    board.runFor(quiet / 4);
  }
}

void ExpectAnswer(const char* context) {
  sim::Board& board = TheBoard();
  sim::SerialTerminal& t = board.terminal();
  t.typeLine("");
  RunUntilSerialQuiet(10 * sim::kMilli, 5 * sim::kSecond);
  // The ring holds 30 lines and drops what comes while it is full (a slow
  // command with many lines queued behind it): the question goes in once
  // the firmware has taken every line typed so far.
  if (!RunUntilLooking([] { return SerialHost.UsedBuffer == 0; }, 5 * sim::kSecond))
    Finding(std::string("the serial lines typed are not all taken within 5 s ") + context);
  t.clearReceived();
  t.typeLine("GetSwVer");
  const bool answered = RunUntilLooking(
      board,
      [&t] {
        for (const auto& line : t.lines()) {
          if (line.text == kVersionAnswer) return true;
        }
        return false;
      },
      2 * sim::kSecond);
  if (!answered) Finding(std::string("no answer to GetSwVer ") + context + ", got: " + t.receivedText().substr(0, 200));
}

const std::string* LineStartingWith(const std::string& prefix) {
  for (const auto& l : TheBoard().terminal().lines()) {
    if (l.text.compare(0, prefix.size(), prefix) == 0) return &l.text;
  }
  return nullptr;
}

int WatchdogResets() {
  int n = 0;
  for (const auto& r : TheBoard().resets()) n += r.cause == sim::ResetCause::Watchdog;
  return n;
}

}  // namespace fuzzboard

// The keeper is forked here, before libFuzzer's tables exist. Under
// afl-fuzz (its map's id in the environment) the first input forks it
// instead: AFL++'s driver calls this before its fork server starts, and
// only a keeper forked after that shares the map.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("__AFL_SHM_ID") == nullptr) fuzzboard::ForkKeeper();
  return 0;
}
