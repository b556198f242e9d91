/*
 * Derives the time from a base, baseSeconds_ (seconds since 2000-01-01) as of baseTime_, plus the
 * virtual time gone by, so nothing has to tick for the clock to run. Time registers are computed
 * when read, and an accepted register write sets a new base through setTime(). The 1 Hz output is
 * a chain of scheduled edges, with pulseEvent_ holding the pending one; whatever moves the base
 * also restarts the chain, to keep the rising edges on whole seconds.
 */
#include "real_time_clock.h"

#include <cstdio>

#include "mcu/chip.h"

namespace sim {

namespace {

// Days since 2000-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  // The year is taken to start in March, which puts the leap day last, and is split into 400-year
  // eras of 146097 days. For 2000-01-01 the year becomes 1999: era 4, yoe 399, doy 306, doe
  // 146037, so 584388 + 146037 = 730425, and the two constants bring that to 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 - 10957;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468 + 10957;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March; doy 306 gives mp 10, which is January of the next calendar year,
  // hence the year correction below.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

int DaysInMonth(int y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

uint8_t ToBcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
int FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

constexpr Nanos kHalfSecond = kSecond / 2;

}  // namespace

bool CalendarTime::parse(const std::string& text, CalendarTime* out) {
  CalendarTime t;
  // Text after the seconds would fill this and make the count 7, so it is refused.
  char extra = 0;
  // The field widths keep every number within an int; the count checks them all.
  // NOLINTNEXTLINE(cert-err34-c)
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                  &extra) != 6)
    return false;
  if (t.year < 2000 || t.year > 2099 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59)
    return false;
  *out = t;
  return true;
}

std::string CalendarTime::text() const {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return b;
}

RealTimeClock::RealTimeClock(Scheduler& scheduler, GpioPort& pulsePort, int pulsePin)
    : BoardPart("real-time clock 0x64"), sched_(scheduler), pulsePort_(pulsePort) {
  // Must come before setTime(), which drives this handle through schedulePulse().
  pulseHandle_ = pulsePort_.addDevice(pulsePin, "real-time clock 1 Hz output");
  CalendarTime start;
  start.year = 2025;
  start.month = 6;
  start.day = 1;
  start.hour = 12;
  setTime(start);
}

int64_t RealTimeClock::secondsNow() const {
  return baseSeconds_ + static_cast<int64_t>((sched_.now() - baseTime_) / kSecond);
}

void RealTimeClock::setTime(const CalendarTime& t) {
  baseSeconds_ = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  baseTime_ = sched_.now();
  schedulePulse();
}

CalendarTime RealTimeClock::time() const {
  const int64_t s = secondsNow();
  CalendarTime t;
  CivilFromDays(s / 86400, &t.year, &t.month, &t.day);
  const int64_t inDay = s % 86400;
  t.hour = static_cast<int>(inDay / 3600);
  t.minute = static_cast<int>(inDay / 60 % 60);
  t.second = static_cast<int>(inDay % 60);
  return t;
}

uint8_t RealTimeClock::weekday() const {
  // Sunday is 0: 2025-06-01 is day 9283, and 9289 % 7 = 0.
  return static_cast<uint8_t>((secondsNow() / 86400 + 6) % 7);  // 2000-01-01 was a Saturday
}

uint8_t RealTimeClock::registerValue(uint8_t reg) const {
  const CalendarTime t = time();
  switch (reg) {
    case 0: return ToBcd(t.second);
    case 1: return ToBcd(t.minute);
    case 2: return ToBcd(t.hour);
    case 3: return weekday();
    case 4: return ToBcd(t.day);
    case 5: return ToBcd(t.month);
    case 6: return ToBcd(t.year % 100);
    default: return 0x00;  // control registers: all features off
  }
}

void RealTimeClock::writeRegister(uint8_t reg, uint8_t bcd) {
  CalendarTime t = time();
  const int v = FromBcd(bcd);
  switch (reg) {
    case 0: t.second = v; break;
    case 1: t.minute = v; break;
    case 2: t.hour = v; break;
    case 4: t.day = v; break;
    case 5: t.month = v; break;
    case 6: t.year = 2000 + v; break;
    // The weekday follows from the date and the control registers hold nothing, so writes to them
    // are acknowledged and dropped.
    default: return;
  }
  // parse() serves as the range check: 0x60 written to the seconds gives 60, which it refuses, and
  // the clock stays as it was. An accepted value also starts a new second, since setTime() takes
  // now as its base.
  CalendarTime checked;
  if (CalendarTime::parse(t.text(), &checked)) setTime(checked);  // out-of-range values are not taken
}

bool RealTimeClock::onAddress(bool read, bool /*repeatedStart*/) {
  answering_ = false;
  if (!present_) return false;
  // Refuses the next failNext_ addresses; answering_ stays false, so further bytes written are
  // refused too and reads give 0xFF.
  if (failNext_ > 0) {
    --failNext_;
    return false;
  }
  answering_ = true;
  expectPointer_ = !read;
  if (read) ++reads_;
  return true;
}

bool RealTimeClock::onWrite(uint8_t byte) {
  if (!answering_) return false;
  if (expectPointer_) {
    expectPointer_ = false;
    pointer_ = byte;
    return true;
  }
  writeRegister(pointer_, byte);
  pointer_ = static_cast<uint8_t>((pointer_ + 1u) & 0x0Fu);
  return true;
}

uint8_t RealTimeClock::onRead() {
  if (!answering_) return 0xFF;
  auto it = raw_.find(pointer_);
  const uint8_t value = it != raw_.end() ? it->second : registerValue(pointer_);
  pointer_ = static_cast<uint8_t>((pointer_ + 1u) & 0x0Fu);
  return value;
}

void RealTimeClock::onStop() { answering_ = false; }

void RealTimeClock::setPulseEnabled(bool on) {
  pulseOn_ = on;
  schedulePulse();
}

void RealTimeClock::injectPulseEdge() {
  if (!pulseOn_) return;
  // The clock jumps to its next whole second: at 12:00:00.3 it becomes 12:00:01.0, and later edges
  // count from here.
  baseSeconds_ = secondsNow() + 1;
  baseTime_ = sched_.now();
  if (pulseEvent_ != 0) sched_.cancel(pulseEvent_);
  pulseEvent_ = 0;
  // Low first, so that High makes an edge even when the output is in its high half.
  pulsePort_.deviceDrive(pulseHandle_, Drive::Low);
  pulseEdge(true, baseTime_);
}

void RealTimeClock::schedulePulse() {
  if (pulseEvent_ != 0) sched_.cancel(pulseEvent_);
  pulseEvent_ = 0;
  pulsePort_.deviceDrive(pulseHandle_, Drive::Low);
  if (!pulseOn_) return;
  // The next second of the clock begins with a rising edge.
  const Nanos elapsed = sched_.now() - baseTime_;
  // 2.3 s after the base the next edge is at 3 s; at exactly 2 s it is also 3 s, so it lies in the
  // future.
  const Nanos next = baseTime_ + (elapsed / kSecond + 1) * kSecond;
  pulseEvent_ = sched_.at(next, [this, next] { pulseEdge(true, next); });
}

void RealTimeClock::pulseEdge(bool rising, Nanos when) {
  pulsePort_.deviceDrive(pulseHandle_, rising ? Drive::High : Drive::Low);
  if (rising) {
    // Times are reckoned from the nominal edge, not from now, so the two halves add up to exact
    // seconds.
    pulseEvent_ = sched_.at(when + kHalfSecond, [this, when] { pulseEdge(false, when + kHalfSecond); });
  } else {
    const Nanos next = when + kHalfSecond;
    pulseEvent_ = sched_.at(next, [this, next] { pulseEdge(true, next); });
  }
}

std::string RealTimeClock::dump() const {
  return ByteTable([this](int i) { return registerValue(static_cast<uint8_t>(i)); }, kDumpedRegisters);
}

bool RealTimeClock::setRegisters(uint8_t reg, const std::vector<uint8_t>& bytes) {
  return SetBytes(reg, bytes, kDumpedRegisters, [this](uint8_t r, uint8_t v) { setRawRegister(r, v); });
}

namespace {
// On its bus, its 1 Hz output on the row's first pin.
const PartType kClockType("real-time-clock", [](const PartSite& site) {
  const PinId pulse = site.pin(0);
  auto part = std::make_unique<RealTimeClock>(site.scheduler, site.chip.port(pulse.port), pulse.pin);
  site.attach(*part, part->name());
  return part;
});
}  // namespace

}  // namespace sim
