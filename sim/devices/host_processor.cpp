#include "host_processor.h"

#include <cerrno>
#include <stdexcept>

#include "board.h"
#include "mcu/i2c.h"

namespace sim {

namespace {
constexpr Nanos kBusFreeTime = 5 * kMicro;  // after a STOP, before the next START
constexpr Nanos kBusPoll = 100 * kMicro;    // how often a waiting host looks at the bus again
}  // namespace

HostProcessor::HostProcessor(Scheduler& scheduler, I2c& bus)
    : BoardPart("host processor"), sched_(scheduler), bus_(bus) {}

void HostProcessor::setClockHz(uint32_t hz) { clockHz_ = hz == 0u ? 100000u : hz; }

Nanos HostProcessor::bitNs() const { return kSecond / clockHz_; }

void HostProcessor::startTransfer(std::vector<Message> messages, std::function<void(const Result&)> done) {
  if (busy_) throw std::logic_error("host processor: a transfer is already running");
  busy_ = true;
  msgs_ = std::move(messages);
  msgIndex_ = 0;
  byteIndex_ = 0;
  result_ = Result{};
  countError_ = false;
  done_ = std::move(done);
  ++generation_;
  bus_.setExternalBitTime(bitNs());
  busWaitUntil_ = sched_.now() + kBusFreeTime + kStretchTimeout;
  const uint64_t g = generation_;
  sched_.after(kBusFreeTime, [this, g] {
    if (g == generation_) waitForBusThenStart();
  });
}

void HostProcessor::waitForBusThenStart() {
  if (msgs_.empty()) {
    finish(0);
    return;
  }
  // Multi-master bus: wait while the chip is master or a slave still holds the clock.
  if (bus_.masterBusy() || bus_.stretching() || bus_.externalBusy()) {
    if (sched_.now() >= busWaitUntil_) {
      finish(-ETIMEDOUT);
      return;
    }
    const uint64_t g = generation_;
    sched_.after(kBusPoll, [this, g] {
      if (g == generation_) waitForBusThenStart();
    });
    return;
  }
  startMessage();
}

void HostProcessor::startMessage() {
  const Message& m = msgs_[msgIndex_];
  byteIndex_ = 0;
  readLength_ = m.countFirst ? 1u : m.length;
  const uint8_t addressByte = static_cast<uint8_t>((m.address7 << 1) | (m.read ? 1u : 0u));
  armTimeout(bitNs() / 2 + 9 * bitNs());
  const uint64_t g = generation_;
  bus_.externalStart(addressByte, [this, g](bool ack) {
    if (g != generation_) return;
    disarmTimeout();
    if (lostArbitration()) return;
    if (!ack) {
      finish(-ENXIO);
      return;
    }
    nextByte();
  });
}

void HostProcessor::nextByte() {
  const Message& m = msgs_[msgIndex_];
  if (m.cutAtByte >= 0 && static_cast<size_t>(m.cutAtByte) == byteIndex_) {
    cutInsideByte(m);
    return;
  }
  const uint64_t g = generation_;
  if (!m.read && byteIndex_ < m.data.size()) {
    const uint8_t b = m.data[byteIndex_++];
    armTimeout(9 * bitNs());
    bus_.externalWrite(b, [this, g](bool ack) {
      if (g != generation_) return;
      disarmTimeout();
      if (lostArbitration()) return;
      if (!ack) {
        finish(-EIO);
        return;
      }
      nextByte();
    });
    return;
  }
  if (m.read && byteIndex_ < readLength_) {
    const bool last = byteIndex_ + 1 == readLength_;
    armTimeout(9 * bitNs());
    bus_.externalRead(!last, [this, g, countFirst = m.countFirst](uint8_t byte) {
      if (g != generation_) return;
      disarmTimeout();
      if (lostArbitration()) return;
      result_.data.push_back(byte);
      if (countFirst && byteIndex_ == 0) {
        // The count byte was acknowledged: a bad count still takes one more byte to end the read.
        if (byte == 0 || byte > kBlockMax) {
          countError_ = true;
          readLength_ = 2;
        } else {
          readLength_ = 1u + byte;
        }
      }
      ++byteIndex_;
      nextByte();
    });
    return;
  }
  // Message complete: a repeated START for the next one, or the STOP.
  if (countError_) {
    finish(-EPROTO);
    return;
  }
  ++msgIndex_;
  if (msgIndex_ < msgs_.size()) {
    sched_.after(bitNs() / 2, [this, g] {
      if (g == generation_) startMessage();
    });
    return;
  }
  finish(0);
}

void HostProcessor::cutInsideByte(const Message& m) {
  // The byte starts, and the host breaks it off itself: whatever the slave
  // reports for it is no longer looked at.
  ++generation_;
  const uint64_t g = generation_;
  if (m.read) {
    bus_.externalRead(true, nullptr);
  } else {
    const uint8_t b = byteIndex_ < m.data.size() ? m.data[byteIndex_] : 0xA5u;
    bus_.externalWrite(b, nullptr);
  }
  const int bits = m.cutBits < 1 ? 1 : (m.cutBits > 7 ? 7 : m.cutBits);
  const bool restart = m.cutRestart;
  sched_.after(static_cast<Nanos>(bits) * bitNs(), [this, g, restart] {
    if (g != generation_) return;
    bus_.externalMisplacedCondition(restart);
    result_.status = -EIO;
    ++msgIndex_;
    if (restart && msgIndex_ < msgs_.size()) {
      startMessage();
      return;
    }
    finish(-EIO);
  });
}

// Another master's START came inside the transfer: what the host put on the
// bus is not what it reads back. It lets go of the lines without a STOP and
// reports the loss, as a Linux adapter does (-EAGAIN).
bool HostProcessor::lostArbitration() {
  if (!bus_.externalArbitrationLost()) return false;
  bus_.externalRelease();
  finish(-EAGAIN);
  return true;
}

Nanos HostProcessor::worstCaseTime(const std::vector<Message>& messages) const {
  // The wait for a free bus, then per message its address and per byte nine
  // clocks, each stretched up to the time-out, and a repeated START or STOP.
  const Nanos perStep = 9 * bitNs() + bitNs() / 2 + kStretchTimeout;
  Nanos total = kBusFreeTime + kStretchTimeout + kBusPoll + perStep;
  for (const Message& m : messages) {
    const size_t bytes = m.read ? (m.countFirst ? 1u + kBlockMax : m.length) : m.data.size();
    total += static_cast<Nanos>(bytes + 2) * perStep;
  }
  return total;
}

void HostProcessor::armTimeout(Nanos nominal) {
  disarmTimeout();
  const uint64_t g = generation_;
  timeout_ = sched_.after(nominal + kStretchTimeout, [this, g] {
    timeout_ = 0;
    if (g != generation_) return;
    bus_.externalAbort();
    finish(-ETIMEDOUT);
  });
}

void HostProcessor::disarmTimeout() {
  if (timeout_ != 0) {
    sched_.cancel(timeout_);
    timeout_ = 0;
  }
}

void HostProcessor::finish(int status) {
  disarmTimeout();
  if (bus_.externalBusy() && !bus_.stretching()) bus_.externalStop();
  // A transfer broken off inside a byte keeps that failure.
  if (result_.status != 0 && status == 0) status = result_.status;
  result_.status = status;
  busy_ = false;
  ++transfersDone_;
  ++generation_;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(result_);
  if (waker_) waker_();
}

void HostProcessor::powerRestart() {
  ++restarts_;
  if (busy_) finish(-EIO);
}

HostProcessor::Result HostProcessor::transfer(std::vector<Message> messages) {
  if (!runner_) throw std::logic_error("host processor: no board to run");
  // Every step of a transfer has its time-out, so it ends within its
  // worst-case bus time, however long that is.
  const Nanos limit = worstCaseTime(messages);
  bool finished = false;
  Result result;
  startTransfer(std::move(messages), [&finished, &result](const Result& r) {
    result = r;
    finished = true;
  });
  runner_([&finished] { return finished; }, limit);
  if (!finished) throw std::logic_error("host processor: transfer did not end within its worst-case bus time");
  return result;
}

HostProcessor::Result HostProcessor::write(uint8_t address7, std::vector<uint8_t> bytes) {
  Message m;
  m.address7 = address7;
  m.data = std::move(bytes);
  return transfer({m});
}

HostProcessor::Result HostProcessor::read(uint8_t address7, size_t length) {
  Message m;
  m.address7 = address7;
  m.read = true;
  m.length = length;
  return transfer({m});
}

HostProcessor::Result HostProcessor::writeRead(uint8_t address7, std::vector<uint8_t> bytes, size_t length) {
  Message w;
  w.address7 = address7;
  w.data = std::move(bytes);
  Message r;
  r.address7 = address7;
  r.read = true;
  r.length = length;
  return transfer({w, r});
}

namespace {
// The host masters its bus through the board's peripheral of that bus; its
// transfers wait in board time.
const PartType kHostType("host-processor", [](const PartSite& site) {
  if (site.i2c == nullptr) throw std::logic_error(std::string(site.row.role) + ": the host needs a peripheral's bus");
  auto part = std::make_unique<HostProcessor>(site.scheduler, *site.i2c);
  Board& board = site.board;
  part->setRunner(
      [&board](const std::function<bool()>& done, Nanos timeout) { return board.runUntilWoken(done, timeout); });
  part->setWaker([&board] { board.wakeRun(); });
  return part;
});
}  // namespace

}  // namespace sim
