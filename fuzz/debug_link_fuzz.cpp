// The debug-state link from the host's side: whatever the host hands out
// when the supervisor reads it (well-formed record lists, raw bytes of any
// length with a repeated tail, no answer at all, an answer cut off after a
// number of bytes) over several host resets, and "GetDebugState" asked
// before, after and while a capture runs. After each capture the captured
// state must be what the link's bytes give when decoded by the rule below
// (written here from the link's description, not from the firmware); every
// "GetDebugState" reply must be the word and at most 150 well-formed
// records; the link's master checks must stay quiet; and afterwards the
// supervisor must answer on the serial line and on the window, not having
// been reset by its watchdog.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/host_debug_link.h"
#include "devices/host_reset_lines.h"
#include "devices/host_window_client.h"
#include "devices/serial_terminal.h"
#include "firmware/hostif/I2CRegisterMap.h"
#include "fuzz_board.h"
#include "supervision/SPIBB.h"

namespace {

// CRC-8 of the record names: reflected polynomial 0x1D, start 0xFF, no final step.
uint8_t NameCrc(const std::vector<uint8_t>& name) {
  uint8_t crc = 0xFF;
  for (uint8_t c : name) {
    crc ^= c;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ 0xB8u) : static_cast<uint8_t>(crc >> 1);
  }
  return crc;
}

struct Expected {
  std::vector<uint8_t> crc;
  std::vector<uint32_t> value;
};

// What the supervisor keeps of a capture, given the bytes the host side puts
// on the line after the request (past them, and when silent, the pull-up
// reads 0xFF). False: no answer, the previous list stays.
bool Decode(const sim::HostDebugLink& link, Expected* out) {
  const std::vector<uint8_t>& answer = link.answer();
  size_t at = 0;
  const auto next = [&]() -> uint8_t {
    const size_t i = at++;
    if (link.silent() || i >= answer.size() || i >= link.answerCutAfter()) return 0xFF;
    return answer[i];
  };
  if (next() != 0xAA) return false;
  out->crc.clear();
  out->value.clear();
  while (out->crc.size() < 150) {
    std::vector<uint8_t> name;
    for (;;) {
      const uint8_t c = next();
      if (c == 0) break;
      name.push_back(c);
      if (name.size() == 128) break;
    }
    if (name.empty()) break;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(next()) << (8 * i);
    out->crc.push_back(NameCrc(name));
    out->value.push_back(v);
  }
  return true;
}

void ExpectState(const Expected& e, const char* when) {
  bool same = StateMem.Count == e.crc.size();
  for (size_t i = 0; same && i < e.crc.size(); ++i)
    same = StateMem.NameCrc[i] == e.crc[i] && StateMem.Value[i] == e.value[i];
  if (!same) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %u records captured, %zu expected (or different names or values)", when,
                  static_cast<unsigned>(StateMem.Count), e.crc.size());
    fuzzboard::Finding(text);
  }
}

// "DebugState" and at most 150 of " xCC xVVVVVVVV".
bool WellFormedReply(const std::string& line, size_t* records) {
  if (line.compare(0, 10, "DebugState") != 0) return false;
  const std::string rest = line.substr(10);
  constexpr size_t kRecord = 14;
  if (rest.size() % kRecord != 0 || rest.size() / kRecord > 150) return false;
  for (size_t at = 0; at < rest.size(); at += kRecord) {
    for (size_t i = 0; i < kRecord; ++i) {
      const char c = rest[at + i];
      const bool ok = (i == 0 || i == 4)   ? c == ' '
                      : (i == 1 || i == 5) ? c == 'x'
                                           : std::isxdigit(c) && !std::islower(c);
      if (!ok) return false;
    }
  }
  *records = rest.size() / kRecord;
  return true;
}

std::string ReplyFor(const Expected& e) {
  std::string s = "DebugState";
  for (size_t i = 0; i < e.crc.size(); ++i) {
    char text[24];
    std::snprintf(text, sizeof text, " x%02X x%08X", e.crc[i], static_cast<unsigned>(e.value[i]));
    s += text;
  }
  return s;
}

// The reply to "GetDebugState" typed now (the line that starts with the
// word). With `captured`, the host resets itself `captureAfter` after the
// line has gone out; the reaction sets the serial port up afresh, so a line
// not yet served then may get no reply at all (empty result).
std::string AskDebugState(sim::Board& board, sim::Nanos captureAfter, bool* captured) {
  sim::SerialTerminal& t = board.terminal();
  t.clearReceived();
  t.typeLine("GetDebugState");
  const auto reply = [] { return fuzzboard::LineStartingWith("DebugState"); };
  if (captured != nullptr) {
    board.runUntil([&t] { return !t.typing(); }, sim::kSecond);
    board.runFor(captureAfter);
    *captured = board.hostReset().resetSelf();
    if (*captured) {
      board.runFor(500 * sim::kMilli);
      return reply() != nullptr ? *reply() : std::string();
    }
  }
  if (!fuzzboard::RunUntilLooking([&reply] { return reply() != nullptr; }, 3 * sim::kSecond)) {
    fuzzboard::Finding("no reply to GetDebugState, got: " + t.receivedText().substr(0, 200));
  }
  return *reply();
}

// Runs until the host's reset is over (the supervisor's capture and its
// wait for the host are part of it).
void WaitHostRunning(sim::Board& board, const char* what) {
  const auto running = [&board] {
    const auto& r = board.hostReset().resets();
    return board.hostReset().running() && !r.empty() && r.back().running != sim::kNever;
  };
  if (!fuzzboard::RunUntilLooking(running, 6 * sim::kSecond))
    fuzzboard::Finding(std::string("the host stays in reset ") + what);
  board.runFor(150 * sim::kMilli);  // the reaction's pause and its end
}

}  // namespace

namespace {
void Capture(const uint8_t* data, size_t size) {
  sim::Board& board = fuzzboard::TheBoard();
  sim::HostDebugLink& link = board.hostDebug();
  link.setSilent(false);
  link.cutAnswerAfter(SIZE_MAX);
  link.setRecords({});
  fuzzboard::WaitUntilHostBusFree();
  const int watchdogBefore = fuzzboard::WatchdogResets();
  const size_t linkViolations = link.violations().size();
  Expected state;  // nothing captured since the start

  fuzzboard::Bytes in{data, size};
  for (int op = 0; op < 12 && in.more(); ++op) {
    const uint8_t code = in.next();
    switch (code % 6) {
      case 0: {  // a well-formed list: names of chosen lengths, values from the input
        std::vector<sim::HostDebugLink::Record> records;
        const size_t count = (code & 0x80) ? 140 + in.next() % 20 : in.next() % 8;
        for (size_t i = 0; i < count; ++i) {
          const uint8_t len = in.next();
          sim::HostDebugLink::Record r;
          r.name.assign(1 + len % 130, static_cast<char>('A' + i % 26));
          if (len & 1) r.name[0] = static_cast<char>(in.next() | 1);  // any non-zero byte
          for (int b = 0; b < 4; ++b) r.value |= static_cast<uint32_t>(in.next()) << (8 * b);
          records.push_back(r);
        }
        link.setRecords(records);
        break;
      }
      case 1: {  // raw bytes, then a tail repeated to any length
        std::vector<uint8_t> raw;
        if (code & 0x40) raw.push_back(0xAA);
        for (int n = in.next() % 32; n > 0; --n) raw.push_back(in.next());
        std::vector<uint8_t> tail;
        for (int n = in.next() % 4; n > 0; --n) tail.push_back(in.next());
        const size_t repeats = tail.empty() ? 0 : (in.next() * 97u) % 21000u;
        for (size_t i = 0; i < repeats; ++i) raw.insert(raw.end(), tail.begin(), tail.end());
        link.setRawAnswer(raw);
        break;
      }
      case 2:  // silent, or answering again
        link.setSilent((code & 0x10) != 0);
        break;
      case 3: {  // the answer cut after a number of bytes (or not at all)
        const uint8_t n = in.next();
        link.cutAnswerAfter(n == 0xFF ? SIZE_MAX : static_cast<size_t>(n) * ((code & 0x20) ? 83u : 1u));
        break;
      }
      case 4: {  // the host resets itself: a capture
        Expected next = state;
        const bool answered = Decode(link, &next);
        if (!board.hostReset().resetSelf()) break;
        WaitHostRunning(board, "after a capture");
        if (answered) state = next;
        ExpectState(state, answered ? "after an answered capture" : "after an unanswered capture");
        break;
      }
      case 5: {  // "GetDebugState", also with a capture while it is being answered
        bool captured = false;
        const bool during = (code & 0x08) != 0;
        Expected next = state;
        const bool answered = Decode(link, &next);
        const std::string reply =
            AskDebugState(board, (in.next() % 40) * sim::kMilli / 4, during ? &captured : nullptr);
        size_t records = 0;
        if (!(captured && reply.empty()) && !WellFormedReply(reply, &records))
          fuzzboard::Finding("GetDebugState reply not well formed: " + reply.substr(0, 200));
        if (captured) {
          WaitHostRunning(board, "after a capture during GetDebugState");
          if (answered) state = next;
          ExpectState(state, "after a capture during GetDebugState");
        } else if (reply != ReplyFor(state)) {
          fuzzboard::Finding("GetDebugState does not show the captured state: " + reply.substr(0, 200));
        }
        break;
      }
    }
  }
  if (link.violations().size() != linkViolations) fuzzboard::Finding(link.violations().back());
  if (fuzzboard::WatchdogResets() != watchdogBefore) fuzzboard::Finding("the watchdog reset the supervisor");
  fuzzboard::ExpectAnswer("after the input");
  sim::HostWindowClient window(board.host());
  const sim::HostProcessor::Result r = window.read(StaticIdBlock, kStaticIdBlockLength);
  if (!r.ok() || r.data.size() != kStaticIdBlockLength)
    fuzzboard::Finding("the window does not answer after the input");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return -1;
  return fuzzboard::OnStartedBoard(data, size, Capture);
}
