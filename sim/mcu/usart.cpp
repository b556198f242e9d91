#include "usart.h"

#include <cmath>

#include "chip.h"
#include "core_peripherals.h"
#include "gpio.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14;
constexpr uint32_t kRqr = 0x18, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;

constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4, kRxneie = 1u << 5;
constexpr uint32_t kTcie = 1u << 6, kTxeie = 1u << 7, kPeie = 1u << 8, kPs = 1u << 9, kPce = 1u << 10;
constexpr uint32_t kM = 1u << 12, kOver8 = 1u << 15;
// CR1 fields that the manual allows to change only while UE = 0.
constexpr uint32_t kCr1LockedWhileEnabled = kM | kPce | kPs | kOver8;
constexpr uint32_t kEie = 1u << 0;

constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kNf = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4;
constexpr uint32_t kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kBusy = 1u << 16;
constexpr uint32_t kTeack = 1u << 21, kReack = 1u << 22;
constexpr uint32_t kAbre = 1u << 14, kAbrf = 1u << 15;
constexpr uint32_t kAbren = 1u << 20, kAbrmodeMsk = 3u << 21;
constexpr uint32_t kAbrrq = 1u << 0;
constexpr uint32_t kIsrReset = kTxe | kTc;
// ICR bits and the ISR flag each one clears (same positions).
constexpr uint32_t kIcrClearable = kPe | kFe | kNf | kOre | kIdle | kTc;
constexpr uint32_t kRxfrq = 1u << 3, kTxfrq = 1u << 4;

constexpr uint32_t kApb2Usart1 = 1u << 14;
constexpr uint32_t kAhbGpioA = 1u << 17;
constexpr uint32_t kApb2RstrOffset = 0x0C;
constexpr int kTxPin = 9, kRxPin = 10;
}  // namespace

Usart::Usart(Chip& chip) : chip_(chip) {
  reset();
  // RCC's USART1 reset bit puts the peripheral back to its reset state.
  chip_.rcc().onPeripheralReset(kApb2RstrOffset, kApb2Usart1, [this] { reset(); });
  // A frame in flight keeps the bit time it started with; the next one
  // follows the new kernel clock (format() is evaluated per frame).
  chip_.addClockListener([this] { updateIrq(); });
}

void Usart::reset() {
  if (frameDone_ != 0) chip_.scheduler().cancel(frameDone_);
  frameDone_ = 0;
  cancelStartBit();
  cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = 0;
  isr_ = kIsrReset;
  rdr_ = tdr_ = shiftData_ = 0;
  tdrFull_ = shifting_ = false;
  acksSuppressed_ = false;
  // The stuck transmitter is a fault of the board, it survives resets.
  updateIrq();
}

bool Usart::clocked() const { return chip_.rcc().apb2Enabled(kApb2Usart1); }

// ISR's flags change at the frames' events and by register accesses only.
bool Usart::changesOnlyAtEvents(uint32_t offset) const { return offset == kIsr && clocked(); }
uint32_t Usart::kernelHz() const { return chip_.rcc().usart1ClockHz(); }
bool Usart::enabled() const { return (cr1_ & kUe) != 0u; }

SerialFormat Usart::format() const {
  SerialFormat f;
  const uint32_t hz = kernelHz();
  // Oversampling by 16: baud = fck / BRR. By 8: BRR[2:0] holds USARTDIV[3:1].
  uint32_t usartdiv = brr_ & 0xFFFFu;
  if ((cr1_ & kOver8) != 0u) usartdiv = (brr_ & 0xFFF0u) | ((brr_ & 7u) << 1);
  const double divisor = (cr1_ & kOver8) != 0u ? usartdiv / 2.0 : static_cast<double>(usartdiv);
  f.bitNs = (hz == 0u || divisor < 1.0) ? 0.0 : divisor * 1e9 / hz;
  const bool parity = (cr1_ & kPce) != 0u;
  const int wordBits = (cr1_ & kM) != 0u ? 9 : 8;  // including the parity bit
  f.dataBits = parity ? wordBits - 1 : wordBits;
  f.parity = !parity ? SerialParity::None : ((cr1_ & kPs) != 0u ? SerialParity::Odd : SerialParity::Even);
  switch ((cr2_ >> 12) & 3u) {
    case 2u: f.stopBits = 2; break;
    default: f.stopBits = 1; break;  // 0.5 and 1.5 stop bits are sampled like one
  }
  return f;
}

bool Usart::pinIsUsart(int pin) const {
  GpioPort& a = chip_.port('A');
  if (!chip_.rcc().ahbEnabled(kAhbGpioA)) return false;
  const uint32_t mode = (a.moder() >> (pin * 2)) & 3u;
  const uint32_t afrh = a.read(0x24);
  const uint32_t af = (afrh >> ((pin - 8) * 4)) & 0xFu;
  return mode == 2u && af == 1u;
}

uint32_t Usart::read(uint32_t offset) {
  if (!clocked()) {
    chip_.reportViolation("USART1 read without its clock");
    return 0u;
  }
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kCr3: return cr3_;
    case kBrr: return brr_;
    case kGtpr: return gtpr_;
    case kRtor: return rtor_;
    case kIsr: return isr_;
    case kRdr: {
      const uint16_t value = rdr_;
      isr_ &= ~kRxne;
      updateIrq();
      return value;
    }
    case kTdr: return tdr_;
    default: return 0u;
  }
}

void Usart::write(uint32_t offset, uint32_t value) {
  if (!clocked()) {
    chip_.reportViolation("USART1 write without its clock");
    return;
  }
  switch (offset) {
    case kCr1: {
      const bool wasEnabled = enabled();
      if (wasEnabled && (value & kUe) != 0u && ((value ^ cr1_) & kCr1LockedWhileEnabled) != 0u) {
        chip_.reportViolation("USART1 word length or parity changed while enabled");
        value = (value & ~kCr1LockedWhileEnabled) | (cr1_ & kCr1LockedWhileEnabled);
      }
      cr1_ = value;
      if (!wasEnabled && enabled()) enable();
      else if (wasEnabled && !enabled()) disable();
      else if (enabled()) {
        // TE and RE acknowledge themselves while the USART runs.
        if (!acksSuppressed_) {
          isr_ = (cr1_ & kTe) != 0u ? (isr_ | kTeack) : (isr_ & ~kTeack);
          isr_ = (cr1_ & kRe) != 0u ? (isr_ | kReack) : (isr_ & ~kReack);
        }
      }
      updateIrq();
      return;
    }
    case kCr2:
      if (enabled()) {
        chip_.reportViolation("USART1 CR2 written while enabled");
        return;
      }
      cr2_ = value;
      return;
    case kCr3:
      cr3_ = value & 0x00FFFFFFu;
      updateIrq();
      return;
    case kBrr:
      if (enabled()) {
        chip_.reportViolation("USART1 BRR written while enabled");
        return;
      }
      brr_ = value & 0xFFFFu;
      return;
    case kGtpr: gtpr_ = value & 0xFFFFu; return;
    case kRtor: rtor_ = value; return;
    case kRqr:
      if ((value & kAbrrq) != 0u) isr_ &= ~(kAbrf | kAbre);  // the next character is measured again
      if ((value & kRxfrq) != 0u) isr_ &= ~kRxne;            // received character discarded
      if ((value & kTxfrq) != 0u) {
        tdrFull_ = false;
        if (enabled() && (cr1_ & kTe) != 0u) isr_ |= kTxe;
      }
      updateIrq();
      return;
    case kIcr:
      isr_ &= ~(value & kIcrClearable);
      updateIrq();
      return;
    case kTdr:
      if (!enabled() || (cr1_ & kTe) == 0u) return;  // the transmitter is off: nothing goes out
      tdr_ = static_cast<uint16_t>(value & 0x1FFu);
      tdrFull_ = true;
      isr_ &= ~(kTxe | kTc);
      if (!shifting_) startShift();
      updateIrq();
      return;
    default: return;
  }
}

void Usart::enable() {
  // The platform step "uart-init" fails as a USART that never acknowledges TE/RE.
  acksSuppressed_ = chip_.faults().consume(step::kUartInit);
  if (!acksSuppressed_) {
    if ((cr1_ & kTe) != 0u) isr_ |= kTeack;
    if ((cr1_ & kRe) != 0u) isr_ |= kReack;
  }
  if (format().bitNs <= 0.0) chip_.reportViolation("USART1 enabled with BRR or kernel clock 0");
  if (onEnabled) onEnabled();
}

void Usart::disable() {
  // UE = 0 stops the prescalers at once; the flags go back to their reset values.
  if (frameDone_ != 0) chip_.scheduler().cancel(frameDone_);
  frameDone_ = 0;
  cancelStartBit();
  shifting_ = false;
  tdrFull_ = false;
  isr_ = kIsrReset;
  acksSuppressed_ = false;
}

void Usart::startShift() {
  if (stuck_ || !tdrFull_) return;
  const SerialFormat f = format();
  if (f.bitNs <= 0.0) return;  // no bit clock: the byte stays in TDR
  shiftData_ = tdr_;
  tdrFull_ = false;
  shifting_ = true;
  isr_ |= kTxe;
  const Nanos duration = static_cast<Nanos>(std::llround(f.frameNs()));
  const SerialWaveform wave = EncodeSerial(shiftData_, f);
  frameDone_ = chip_.scheduler().after(duration, [this, wave] {
    frameDone_ = 0;
    ++framesSent_;
    if (onTransmit && pinIsUsart(kTxPin)) onTransmit(wave);
    shiftDone();
  });
}

void Usart::shiftDone() {
  shifting_ = false;
  if (tdrFull_ && !stuck_) {
    startShift();
  } else if (!tdrFull_) {
    isr_ |= kTc;
  }
  updateIrq();
}

void Usart::setTransmitterStuck(bool stuck) {
  stuck_ = stuck;
  if (!stuck_ && enabled() && !shifting_ && tdrFull_) startShift();
  updateIrq();
}

bool Usart::receiving() const { return clocked() && enabled() && (cr1_ & kRe) != 0u && pinIsUsart(kRxPin); }

void Usart::cancelStartBit() {
  if (startBitSeen_ != 0) chip_.scheduler().cancel(startBitSeen_);
  startBitSeen_ = 0;
}

// BUSY: set when the receiver has checked a start bit (its samples end at
// 10/16 of a bit), cleared at the end of the reception, whatever its result.
void Usart::frameStarts(const SerialWaveform& frame) {
  if (!receiving()) return;
  const SerialFormat f = format();
  if (f.bitNs <= 0.0 || frame.levelAt(0.5 * f.bitNs)) return;  // no start bit: the receiver stays idle
  cancelStartBit();
  startBitSeen_ = chip_.scheduler().after(static_cast<Nanos>(std::llround(f.bitNs * 10.0 / 16.0)), [this] {
    startBitSeen_ = 0;
    if (receiving()) isr_ |= kBusy;
  });
}

void Usart::receive(const SerialWaveform& frame) {
  cancelStartBit();
  isr_ &= ~kBusy;
  if (!receiving()) return;
  if ((cr2_ & kAbren) != 0u && (isr_ & kAbrf) == 0u) measureBaudRate(frame);
  const SerialCharacter c = DecodeSerial(frame, format());
  if (!c.started) return;
  if ((isr_ & kRxne) != 0u) {
    // The previous character was not read in time: this one is lost.
    isr_ |= kOre;
    ++overruns_;
    updateIrq();
    return;
  }
  // RDR holds the whole word including the parity bit; the firmware masks it.
  const SerialFormat f = format();
  uint16_t word = c.data;
  if (f.parity != SerialParity::None) {
    const bool parityBit = frame.levelAt((1 + f.dataBits + 0.5) * f.bitNs);
    word = static_cast<uint16_t>(word | (parityBit ? 1u << f.dataBits : 0u));
  }
  rdr_ = word;
  isr_ |= kRxne;
  if (c.parityError) isr_ |= kPe;
  if (c.framingError) isr_ |= kFe;
  if (c.noise) isr_ |= kNf;
  updateIrq();
}

void Usart::measureBaudRate(const SerialWaveform& frame) {
  // Auto baud rate detection on the start bit (ABRMODE 00): the length of
  // the low phase that opens the character, in kernel clocks, becomes BRR.
  if ((cr2_ & kAbrmodeMsk) != 0u)
    chip_.reportViolation("USART1 auto baud rate mode other than start bit (not modelled)");
  int low = 0;
  while (low < frame.bitCount && ((frame.levels >> low) & 1u) == 0u) ++low;
  const double clocks = low * frame.bitNs * kernelHz() / 1e9;
  const double divisor = (cr1_ & kOver8) != 0u ? clocks * 2.0 : clocks;
  const uint32_t brr = static_cast<uint32_t>(std::llround(divisor));
  isr_ |= kAbrf;
  if (brr < 16u || brr > 0xFFFFu) {
    isr_ |= kAbre;
    return;
  }
  if ((cr1_ & kOver8) != 0u) brr_ = (brr & 0xFFF0u) | ((brr & 0xFu) >> 1);
  else brr_ = brr;
}

void Usart::updateIrq() {
  bool request = false;
  if (enabled()) {
    request |= (cr1_ & kTxeie) && (isr_ & kTxe);
    request |= (cr1_ & kTcie) && (isr_ & kTc);
    request |= (cr1_ & kRxneie) && (isr_ & (kRxne | kOre));
    request |= (cr1_ & kPeie) && (isr_ & kPe);
    request |= (cr1_ & kIdleie) && (isr_ & kIdle);
    request |= (cr3_ & kEie) && (isr_ & (kFe | kNf | kOre));
  }
  chip_.core().setIrqLine(kIrq, request);
}

}  // namespace sim
