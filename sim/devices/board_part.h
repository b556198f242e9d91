// What every part of the board offers the board and the console: its name,
// its registers as text and raw bytes it returns instead of its own values,
// taking it off its bus and back, the checks it recorded, and what the
// board's power-on does to it. A part type registers a maker under a type
// name; the board builds each row of kParts (wiring.h) with its type's
// maker, which gets the row and where it sits (PartSite).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wiring.h"

namespace sim {

class Board;
class Chip;
class GpioPort;
class I2c;
class I2cBus;
class I2cPinInterface;
class I2cTarget;
class PinI2cBus;
class Scheduler;

class BoardPart {
 public:
  explicit BoardPart(std::string name) : name_(std::move(name)) {}
  virtual ~BoardPart() = default;
  BoardPart(const BoardPart&) = delete;
  BoardPart& operator=(const BoardPart&) = delete;
  const std::string& name() const { return name_; }  // "fan controller 0x98"
  // The registers as lines of text; empty for a part without registers.
  virtual std::string dump() const { return {}; }
  // Raw bytes the part returns from `reg` on instead of its own values, or
  // that it takes as its contents; false: registers it does not have.
  virtual bool setRegisters(uint8_t /*reg*/, const std::vector<uint8_t>& /*bytes*/) { return false; }
  // Off its bus (no acknowledge at all) or back on.
  virtual bool present() const { return true; }
  virtual void setPresent(bool /*present*/) {}
  // Every check failure it recorded, one line each.
  virtual std::vector<std::string> violations() const { return {}; }
  // The board's power came back: the part starts as after power-on.
  virtual void powerOnReset() {}

  // Byte registers as i2cdump shows them: a header of columns 0-f, rows of
  // 16 bytes after their offset ("00: 00 18 ...").
  static std::string ByteTable(const std::function<uint8_t(int)>& byteAt, int count);

 protected:
  // setRegisters for `count` byte registers stored by `set`.
  static bool SetBytes(uint8_t reg, const std::vector<uint8_t>& bytes, int count,
                       const std::function<void(uint8_t reg, uint8_t value)>& set);

 private:
  std::string name_;
};

// A part behind a pin interface on a bit-banged bus: its presence and the
// protocol checks are the interface's (none connected: always present).
class PinBusPart : public BoardPart {
 public:
  using BoardPart::BoardPart;
  void connect(I2cPinInterface& pins) { pins_ = &pins; }
  I2cPinInterface* busInterface() const { return pins_; }
  bool present() const override;
  void setPresent(bool present) override;
  std::vector<std::string> violations() const override;

 private:
  I2cPinInterface* pins_ = nullptr;
};

// Where a row's part goes: the board, the row, and its bus.
struct PartSite {
  Board& board;
  Scheduler& scheduler;
  Chip& chip;
  const PartRow& row;
  I2c* i2c;           // the peripheral of a peripheral-bus row, else nullptr
  I2cBus* i2cBus;     // that peripheral's bus
  PinI2cBus* pinBus;  // the bus a bit-banged-bus row names, else nullptr

  // The port and number of the row's i-th pin; std::logic_error for a pin
  // the row does not have.
  PinId pin(size_t i) const;
  GpioPort& port(size_t i) const;
  // Puts `target` on the row's bus at the row's address: on a bit-banged
  // bus behind a pin interface (returned, with `name` heading its checks),
  // else directly (nullptr). std::logic_error for a row on no bus.
  I2cPinInterface* attach(I2cTarget& target, const std::string& name) const;
};

using PartMaker = std::function<std::unique_ptr<BoardPart>(const PartSite&)>;

// A static PartType in the type's own source registers its maker.
struct PartType {
  PartType(std::string type, PartMaker make);
  // The part of a row, made by its type's maker; std::logic_error for a
  // type nobody registered.
  static std::unique_ptr<BoardPart> Make(const PartSite& site);
};

}  // namespace sim
