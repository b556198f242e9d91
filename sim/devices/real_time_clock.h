// The board's real-time clock at 0x64 on the host's I2C bus (I2C1; the
// supervisor reaches it as a master). Registers 0x00-0x06 hold second,
// minute, hour (24 h), weekday (0 = Sunday), day, month and year (00-99) in
// BCD and follow board time with a real calendar. The clock also drives the
// 1 Hz pulse on PF4 (push-pull): a rising edge as each second begins, high for
// half a second.
//
// Faults: absent (no acknowledge), not answering its next n transactions,
// registers that read back raw (non-BCD) bytes, the pulse switched off.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "bus/i2c_target.h"
#include "devices/board_part.h"
#include "mcu/gpio.h"
#include "mcu/scheduler.h"

namespace sim {

struct CalendarTime {
  int year = 2000;  // 2000-2099
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // "YYYY-MM-DD HH:MM:SS"; false when the text or a field is out of range.
  static bool parse(const std::string& text, CalendarTime* out);
  std::string text() const;
};

class RealTimeClock : public I2cTarget, public BoardPart {
 public:
  static constexpr uint8_t kAddress8 = 0x64;
  static constexpr int kDumpedRegisters = 16;

  RealTimeClock(Scheduler& scheduler, GpioPort& pulsePort, int pulsePin);

  bool onAddress(bool read, bool repeatedStart) override;
  bool onWrite(uint8_t byte) override;
  uint8_t onRead() override;
  void onStop() override;

  // ---- time
  void setTime(const CalendarTime& time);  // the second starts now
  CalendarTime time() const;
  uint8_t weekday() const;  // 0 = Sunday
  // The BCD register as the clock would answer it now (raw overrides aside).
  uint8_t registerValue(uint8_t reg) const;

  // ---- pulse
  void setPulseEnabled(bool on);
  bool pulseEnabled() const { return pulseOn_; }
  // A one-off: the clock's second begins now, as when its divider restarts.
  // The pulse rises at once (if it is high, it falls and rises at this
  // instant), the calendar moves to the next second, and the following
  // edges count from here. Nothing while the pulse is off.
  void injectPulseEdge();

  // ---- faults
  void setPresent(bool present) override { present_ = present; }
  bool present() const override { return present_; }
  void failNextTransactions(int n) { failNext_ = n; }
  void setRawRegister(uint8_t reg, uint8_t value) { raw_[reg] = value; }
  void clearRawRegisters() { raw_.clear(); }
  // Registers 0x00-0x0F as they read now; raw bytes they read instead.
  std::string dump() const override;
  bool setRegisters(uint8_t reg, const std::vector<uint8_t>& bytes) override;

  uint64_t reads() const { return reads_; }  // transactions answered

 private:
  Scheduler& sched_;
  GpioPort& pulsePort_;
  int pulseHandle_;
  int64_t baseSeconds_ = 0;  // seconds since 2000-01-01 00:00:00 at baseTime_
  Nanos baseTime_ = 0;
  bool pulseOn_ = true;
  Scheduler::EventId pulseEvent_ = 0;
  bool present_ = true;
  int failNext_ = 0;
  bool answering_ = false;  // this transaction is acknowledged
  bool expectPointer_ = false;
  uint8_t pointer_ = 0;
  std::map<uint8_t, uint8_t> raw_;
  uint64_t reads_ = 0;

  int64_t secondsNow() const;
  void schedulePulse();
  void pulseEdge(bool rising, Nanos when);
  void writeRegister(uint8_t reg, uint8_t bcd);
};

}  // namespace sim
