#include "serial_terminal.h"

#include <cmath>

#include "mcu/chip.h"
#include "mcu/usart.h"

namespace sim {

SerialTerminal::SerialTerminal(Scheduler& scheduler, Usart& usart)
    : BoardPart("service terminal"), sched_(scheduler), usart_(usart) {
  usart_.onTransmit = [this](const SerialWaveform& wave) { onFrame(wave); };
}

void SerialTerminal::type(const std::string& text) {
  if (onType) onType(text);
  for (char c : text) queue_.push_back(static_cast<uint8_t>(c));
  if (!sending_) sendNext();
}

void SerialTerminal::sendNext() {
  if (queue_.empty()) {
    sending_ = false;
    return;
  }
  sending_ = true;
  const uint8_t byte = queue_.front();
  queue_.pop_front();
  const SerialFormat f = format_;
  SerialWaveform wave = EncodeSerial(byte, f);
  const auto fault = corrupt_.find(sent_);
  if (fault != corrupt_.end()) {
    const int parityBit = 1 + f.dataBits;
    const int stopBit = parityBit + 1;
    switch (fault->second) {
      case SerialLineError::Parity: wave.levels ^= 1u << parityBit; break;
      case SerialLineError::Framing: wave.levels &= ~(1u << stopBit); break;
      case SerialLineError::Noise: wave.noise = true; break;
    }
    corrupt_.erase(fault);
  }
  usart_.frameStarts(wave);
  // The frame has fully arrived at the chip when its stop bit ends.
  sched_.after(static_cast<Nanos>(std::llround(f.frameNs())), [this, wave] {
    ++sent_;
    if (onWire) onWire(true, wave);
    usart_.receive(wave);
    sendNext();
  });
}

void SerialTerminal::onFrame(const SerialWaveform& wave) {
  if (onWire) onWire(false, wave);
  const SerialCharacter c = DecodeSerial(wave, format_);
  if (!c.started) return;
  const bool error = c.parityError || c.framingError;
  if (error) ++garbled_;
  const uint8_t byte = static_cast<uint8_t>(c.data);
  received_.push_back({sched_.now(), byte, error});
  if (onByte) onByte(byte);
  if (byte == '\n') {
    lines_.push_back({sched_.now(), partial_});
    partial_.clear();
    if (onLine) onLine(lines_.back());
  } else {
    partial_.push_back(static_cast<char>(byte));
  }
  if (historyLimit_ != 0) {
    // Drop the older half once twice the limit has gathered.
    if (received_.size() >= 2 * historyLimit_) received_.erase(received_.begin(), received_.begin() + historyLimit_);
    if (lines_.size() >= 2 * historyLimit_) lines_.erase(lines_.begin(), lines_.begin() + historyLimit_);
    if (partial_.size() >= 2 * historyLimit_) partial_.erase(0, historyLimit_);
  }
}

std::string SerialTerminal::receivedText() const {
  std::string text;
  text.reserve(received_.size());
  for (const auto& r : received_) text.push_back(static_cast<char>(r.byte));
  return text;
}

void SerialTerminal::clearReceived() {
  received_.clear();
  lines_.clear();
  partial_.clear();
  garbled_ = 0;
}

namespace {
// On USART1, whose pins the row names.
const PartType kTerminalType("serial-terminal", [](const PartSite& site) {
  return std::make_unique<SerialTerminal>(site.scheduler, site.chip.usart1());
});
}  // namespace

}  // namespace sim
