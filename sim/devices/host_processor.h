// The host processor as master on its I2C bus (the chip's I2C1): byte-level
// transactions at about 100 kHz in virtual time, reported the way a Linux I2C
// adapter reports them to i2c-dev:
//
//   0           every byte went through
//   -ENXIO      the address byte was not acknowledged ("no device")
//   -EIO        a data byte written was not acknowledged, or the host broke
//               the transfer off itself (a START or STOP inside a byte)
//   -ETIMEDOUT  a slave held the clock low longer than kStretchTimeout, or the
//               bus did not become free within that time
//   -EAGAIN     arbitration lost: another master (the chip's I2C1) started
//               inside the transfer
//
// A transfer is a list of messages, as with the I2C_RDWR ioctl: messages after
// the first begin with a repeated START, the transfer ends with a STOP (also
// after a failure).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "devices/board_part.h"
#include "mcu/scheduler.h"

namespace sim {

class I2c;

class HostProcessor : public BoardPart {
 public:
  // SMBus's clock-low time-out (tTIMEOUT, minimum); the host's adapter gives
  // up on a slave that stretches one clock for longer.
  static constexpr Nanos kStretchTimeout = 25 * kMilli;
  // The most data bytes an SMBus block read may announce.
  static constexpr size_t kBlockMax = 32;

  struct Message {
    uint8_t address7 = 0;
    bool read = false;
    std::vector<uint8_t> data;  // bytes to write
    size_t length = 0;          // bytes to read
    // SMBus block read (I2C_M_RECV_LEN): the first byte read is the count of
    // the bytes that follow (1-32); `length` is then ignored. A count out of
    // that range ends the read after one more byte (not acknowledged) and
    // the transfer with -EPROTO.
    bool countFirst = false;
    // Fault of the host itself: inside byte `cutAtByte` of this message, after
    // `cutBits` bits, place a START (cutRestart) or a STOP. -1: none.
    int cutAtByte = -1;
    int cutBits = 4;
    bool cutRestart = false;
  };
  struct Result {
    int status = 0;
    std::vector<uint8_t> data;  // bytes read, all read messages in order
    bool ok() const { return status == 0; }
  };
  using Runner = std::function<bool(const std::function<bool()>& done, Nanos timeout)>;

  HostProcessor(Scheduler& scheduler, I2c& bus);

  void setClockHz(uint32_t hz);
  uint32_t clockHz() const { return clockHz_; }

  // Starts a transfer; `done` is called in virtual time when it has ended.
  void startTransfer(std::vector<Message> messages, std::function<void(const Result&)> done);
  bool busy() const { return busy_; }

  // Blocking forms for tests and the console: run the board until the
  // transfer has ended. The board installs the runner, and the waker that
  // the end of every transfer calls (after its `done`): a runner need not
  // look at `done` after every step, only from the waker's call on.
  void setRunner(Runner runner) { runner_ = std::move(runner); }
  void setWaker(std::function<void()> waker) { waker_ = std::move(waker); }
  Result transfer(std::vector<Message> messages);
  Result write(uint8_t address7, std::vector<uint8_t> bytes);
  Result read(uint8_t address7, size_t length);
  Result writeRead(uint8_t address7, std::vector<uint8_t> bytes, size_t length);

  uint64_t transfersDone() const { return transfersDone_; }

  // The board's power went off and on: the host restarts, and a transfer it
  // had under way dies with it (-EIO).
  void powerRestart();
  void powerOnReset() override { powerRestart(); }
  uint64_t restarts() const { return restarts_; }

 private:
  Scheduler& sched_;
  I2c& bus_;
  uint32_t clockHz_ = 100000;
  Runner runner_;
  std::function<void()> waker_;

  bool busy_ = false;
  std::vector<Message> msgs_;
  size_t msgIndex_ = 0;
  size_t byteIndex_ = 0;
  size_t readLength_ = 0;    // bytes of the current read message
  bool countError_ = false;  // a block read's count byte was out of range
  Result result_;
  std::function<void(const Result&)> done_;
  Scheduler::EventId timeout_ = 0;
  Nanos busWaitUntil_ = 0;
  uint64_t transfersDone_ = 0;
  uint64_t restarts_ = 0;
  uint64_t generation_ = 0;  // guards callbacks of an abandoned step

  Nanos bitNs() const;
  Nanos worstCaseTime(const std::vector<Message>& messages) const;
  void waitForBusThenStart();
  void startMessage();
  void nextByte();
  void cutInsideByte(const Message& m);
  void armTimeout(Nanos nominal);
  void disarmTimeout();
  void finish(int status);
  bool lostArbitration();
};

}  // namespace sim
