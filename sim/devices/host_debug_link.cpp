/*
 * Plays the host's end of a clocked serial link: it takes a request byte from the supervisor and
 * sends back a prepared list of named 32-bit values, least significant bit first. Pin listeners
 * drive it: chip select opens and closes a session, rising clock edges sample, and falling edges
 * complete bytes and put out the next bit. setRecords() or setRawAnswer() prepares the bytes that
 * presentBit() sends, and protocol breaches are kept with their time.
 */
#include "host_debug_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "board.h"
#include "devices/host_reset_lines.h"
#include "mcu/chip.h"

namespace sim {

HostDebugLink::HostDebugLink(Scheduler& scheduler, GpioPort& csPort, int csPin, GpioPort& port, int clkPin, int mosiPin,
                             int misoPin)
    : BoardPart("host debug link"),
      sched_(scheduler),
      csPort_(csPort),
      port_(port),
      cs_(csPin),
      clk_(clkPin),
      mosi_(mosiPin),
      miso_(misoPin) {
  misoHandle_ = port_.addDevice(miso_, "host: debug-state data out");
  // Start from the lines' present levels, so the handlers act on real changes only. A chip select
  // that is already low means selected without a session, hence the later tests for an empty
  // sessions_.
  selected_ = !csPort_.level(cs_);
  clkHigh_ = port_.level(clk_);
  csPort_.addListener(cs_, [this](bool level) { onCs(level); });
  port_.addListener(clk_, [this](bool level) { onClk(level); });
  port_.addListener(mosi_, [this](bool level) { onMosi(level); });
  setRecords({});
}

// Each record is its name, a 0 if the name is shorter than kNameMax, then the value low byte
// first. With kNameMax above 2, a single record "ab" = 0x1234 gives kAnswer, 'a', 'b', 0, 0x34,
// 0x12, 0, 0 and a recordEnds_ entry of 8, followed by the closing 0.
void HostDebugLink::setRecords(std::vector<Record> records) {
  records_ = std::move(records);
  answer_.assign(1, kAnswer);
  recordEnds_.clear();
  for (const Record& r : records_) {
    answer_.insert(answer_.end(), r.name.begin(), r.name.end());
    if (r.name.size() < kNameMax) answer_.push_back(0);
    for (int i = 0; i < 4; ++i) answer_.push_back(static_cast<uint8_t>(r.value >> (8 * i)));
    recordEnds_.push_back(answer_.size());
  }
  answer_.push_back(0);  // empty name: the end of the list
}

void HostDebugLink::setRawAnswer(std::vector<uint8_t> bytes) {
  records_.clear();
  // Without record ends, sessions answered with raw bytes report no records handed out.
  recordEnds_.clear();
  answer_ = std::move(bytes);
}

void HostDebugLink::violation(const std::string& what) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, " at %.3f us", static_cast<double>(sched_.now()) / 1000.0);
  violations_.push_back("host debug link: " + what + stamp);
}

// The bit the supervisor samples before its next rising edge.
void HostDebugLink::presentBit() {
  Drive d = Drive::None;
  if (selected_ && !silent_ && requestSeen_ && byteIndex_ >= 1) {
    // Byte 0 of a session is the request, so answer_[0] goes out during byte 1. Past the end of
    // the answer or the cut, nothing is driven.
    const size_t at = byteIndex_ - 1;
    if (at < answer_.size() && at < cutAfter_) d = ((answer_[at] >> bit_) & 1u) ? Drive::High : Drive::Low;
  }
  port_.deviceDrive(misoHandle_, d);
}

void HostDebugLink::onCs(bool level) {
  const bool select = !level;
  if (select == selected_) return;
  selected_ = select;
  if (select) {
    Session s;
    s.start = sched_.now();
    sessions_.push_back(s);
    bit_ = 0;
    in_ = 0;
    byteIndex_ = 0;
    requestSeen_ = false;
    if (hostHeldInReset && !hostHeldInReset()) violation("session while the host is not held in reset");
    presentBit();
    return;
  }
  // A byte completes on the falling edge after its eighth bit, so bit_ can be 8 here: deselecting
  // while the clock is still high counts as inside the byte.
  if (bit_ != 0) violation("chip select rose inside a byte (bit " + std::to_string(bit_) + ")");
  if (!sessions_.empty()) {
    Session& s = sessions_.back();
    s.end = sched_.now();
    s.bytes = byteIndex_;
    s.answered = requestSeen_ && !silent_ && cutAfter_ > 0 && !answer_.empty();
    // Completed bytes less the request. With 13 bytes clocked and no cut, 12 answer bytes went
    // out, so of two records ending at 8 and 16 one was handed out.
    size_t sent = byteIndex_ > 1 ? byteIndex_ - 1 : 0;
    if (sent > cutAfter_) sent = cutAfter_;
    s.recordsHandedOut = 0;
    for (size_t end : recordEnds_) s.recordsHandedOut += end <= sent ? 1u : 0u;
  }
  presentBit();
}

void HostDebugLink::onClk(bool level) {
  if (level == clkHigh_) return;
  clkHigh_ = level;
  if (!selected_) {
    if (level) violation("clock ran without chip select");
    return;
  }
  if (level) {
    if (port_.level(mosi_)) in_ = static_cast<uint8_t>(in_ | (1u << bit_));
    ++bit_;
    return;
  }
  // Falling edge: after the eighth bit the byte is complete; the next bit goes out.
  if (bit_ == 8) {
    if (!sessions_.empty()) sessions_.back().received.push_back(in_);
    // Decided before presentBit() below, so the falling edge that completes the request also puts
    // out the answer's first bit.
    if (byteIndex_ == 0) requestSeen_ = in_ == kRequest;
    ++byteIndex_;
    bit_ = 0;
    in_ = 0;
  }
  presentBit();
}

void HostDebugLink::onMosi(bool level) {
  static_cast<void>(level);
  if (selected_ && clkHigh_) violation("data changed while the clock was high");
}

bool ParseDebugRecord(const std::string& text, HostDebugLink::Record* record) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  const std::string value = text.substr(eq + 1);
  // strtoull would accept a sign and wrap a negative number, so a leading sign is refused here.
  if (value.empty() || value[0] == '-' || value[0] == '+') return false;
  // The base is chosen explicitly, so "010" is ten rather than octal. A bare "0x" is parsed as
  // decimal, stops at the x and fails the end check.
  const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(value.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == value.c_str() || *end != '\0' || v > 0xFFFFFFFFull) return false;
  record->name = text.substr(0, eq);
  record->value = static_cast<uint32_t>(v);
  return true;
}

namespace {
// Pins: chip select, clock, data from the supervisor, data to it; the
// last three on one port. The host answers only while the supervisor holds
// it in reset.
const PartType kHostDebugType("host-debug-link", [](const PartSite& site) {
  const PinId cs = site.pin(0), clk = site.pin(1), mosi = site.pin(2), miso = site.pin(3);
  // The link takes a single port for clock and both data lines; only chip select may sit on
  // another.
  if (clk.port != mosi.port || clk.port != miso.port) throw std::logic_error("debug link lines on several ports");
  auto part = std::make_unique<HostDebugLink>(site.scheduler, site.chip.port(cs.port), cs.pin, site.chip.port(clk.port),
                                              clk.pin, mosi.pin, miso.pin);
  Board& board = site.board;
  part->hostHeldInReset = [&board] { return board.hostReset().heldBySupervisor(); };
  return part;
});
}  // namespace

}  // namespace sim
