// The service terminal on the board's serial connector: a terminal at
// 38400 Bd, 8 data bits, odd parity, 1 stop bit unless set otherwise (a
// flash programmer talks to the chip's bootloader at its own rate with even
// parity). It types text into the chip's USART1 (characters back to back,
// one frame each) and decodes what the chip sends with its own format, so a
// port set up differently shows up as garbled characters. Faults: parity, framing or noise errors on
// chosen typed characters, made on the wire (a flipped parity bit, a low
// stop bit, a disturbed sample).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devices/board_part.h"
#include "mcu/scheduler.h"
#include "mcu/serial_line.h"

namespace sim {

class Usart;

enum class SerialLineError { Parity, Framing, Noise };

class SerialTerminal : public BoardPart {
 public:
  static constexpr uint32_t kBaud = 38400;
  static SerialFormat lineFormat() { return SerialFormat::of(kBaud, 8, SerialParity::Odd, 1); }

  SerialTerminal(Scheduler& scheduler, Usart& usart);
  // The line format of both directions from the next character on.
  void setFormat(const SerialFormat& format) { format_ = format; }
  const SerialFormat& format() const { return format_; }
  SerialTerminal(const SerialTerminal&) = delete;
  SerialTerminal& operator=(const SerialTerminal&) = delete;

  // ---- typing (towards the chip)
  void type(const std::string& text);
  void typeLine(const std::string& line) { type(line + "\n"); }
  bool typing() const { return sending_ || !queue_.empty(); }
  // Characters typed so far (sent completely); the index of the next one.
  uint64_t charactersSent() const { return sent_; }
  // The character with this index (counted over everything typed since the
  // board was built, see charactersQueued) goes out with the error.
  void injectReceiveError(uint64_t index, SerialLineError error) { corrupt_[index] = error; }
  void corruptCharacter(uint64_t index, SerialLineError error) { injectReceiveError(index, error); }  // the former name
  uint64_t charactersQueued() const { return sent_ + queue_.size() + (sending_ ? 1u : 0u); }

  // ---- receiving (from the chip)
  struct Received {
    Nanos time;
    uint8_t byte;
    bool error;  // parity or framing error seen by the terminal
  };
  struct Line {
    Nanos time;        // when its line feed arrived
    std::string text;  // without the line feed
  };
  const std::vector<Received>& received() const { return received_; }
  std::string receivedText() const;
  const std::vector<Line>& lines() const { return lines_; }
  uint64_t garbledCharacters() const { return garbled_; }
  void clearReceived();
  // Keeps only about the latest `n` received bytes and lines (0: all, the
  // default; a line longer than twice the limit keeps its end); board-sim,
  // which runs for as long as it is left, sets one.
  void setHistoryLimit(size_t n) { historyLimit_ = n; }
  // Called for every byte and every complete line received (board-sim's
  // pseudo-terminal and transcript).
  std::function<void(uint8_t byte)> onByte;
  std::function<void(const Line& line)> onLine;
  // Called with the text of every type() (board-sim's serial monitor).
  std::function<void(const std::string& text)> onType;
  // Every frame on the wire as it ends (its stop bit over): towards the
  // chip (RX) or from it (TX). Pin traces draw the line from it.
  std::function<void(bool towardChip, const SerialWaveform& wave)> onWire;

 private:
  Scheduler& sched_;
  Usart& usart_;
  SerialFormat format_ = lineFormat();
  std::deque<uint8_t> queue_;
  bool sending_ = false;
  uint64_t sent_ = 0;
  std::map<uint64_t, SerialLineError> corrupt_;
  std::vector<Received> received_;
  std::vector<Line> lines_;
  std::string partial_;
  uint64_t garbled_ = 0;
  size_t historyLimit_ = 0;

  void sendNext();
  void onFrame(const SerialWaveform& wave);
};

}  // namespace sim
