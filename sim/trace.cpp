#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "devices/fan_controller.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "devices/temp_monitor.h"
#include "mcu/chip.h"
#include "mcu/i2c.h"

namespace sim {

namespace {

// The trace groups in the order the wiring table first names them.
std::vector<std::string> GroupNames() {
  std::vector<std::string> names;
  for (const Wire& w : kWiring) {
    if (w.group == nullptr) continue;
    bool known = false;
    for (const std::string& n : names) known = known || n == w.group;
    if (!known) names.push_back(w.group);
  }
  return names;
}

// VCD identifiers: printable characters from '!' on.
std::string Identifier(size_t n) {
  std::string id;
  do {
    id.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n != 0);
  return id;
}

// The board values a trace can record, in the order of the group `values`.
const std::vector<TraceValue>& BoardValues() {
  static const std::vector<TraceValue> values = [] {
    std::vector<TraceValue> v;
    for (uint8_t address : {0x9A, 0x9C}) {
      for (int channel = 1; channel <= 4; ++channel) {
        char name[24];  // room for any int channel, as the format check counts
        std::snprintf(name, sizeof name, "temp_%02X_%d", address, channel);
        v.push_back({name, [address, channel](Board& b) { return b.tempMonitor(address).temperature(channel); }});
      }
    }
    v.push_back({"temp_98", [](Board& b) { return static_cast<double>(b.fanController().temperature()); }});
    v.push_back({"fan_duty", [](Board& b) { return static_cast<double>(b.fanController().duty()); }});
    // Whole revolutions per minute: the speed settles continuously.
    v.push_back({"fan_rpm", [](Board& b) { return std::round(b.fanController().rpm()); }});
    const char* colours[] = {"rgb_red", "rgb_green", "rgb_blue"};
    for (int i = 0; i < 3; ++i) {
      v.push_back({colours[i], [i](Board& b) { return static_cast<double>(b.rgbLed().brightness(i)); }});
    }
    return v;
  }();
  return values;
}

constexpr const char* kValuesGroup = "values";

}  // namespace

std::string TraceSignalName(const PinId& pin) {
  std::string name = pin.name();
  for (const Wire& w : kWiring) {
    if (w.port == pin.port && w.pin == pin.pin) return name + "_" + w.role;
  }
  return name;
}

std::string TraceGroupNames() {
  std::string all;
  for (const std::string& g : GroupNames()) all += (all.empty() ? "" : ", ") + g;
  return all + ", " + kValuesGroup;
}

bool ExpandTracePins(const std::vector<std::string>& names, std::vector<PinId>* pins, std::string* error) {
  std::vector<TraceValue> values;
  if (!ExpandTraceSignals(names, pins, &values, error)) return false;
  if (!values.empty()) {
    if (error) *error = "not a pin or a group of pins: " + values.front().name;
    return false;
  }
  return true;
}

bool ExpandTraceSignals(const std::vector<std::string>& names, std::vector<PinId>* pins,
                        std::vector<TraceValue>* values, std::string* error) {
  pins->clear();
  values->clear();
  auto addValue = [&](const TraceValue& v) {
    for (const TraceValue& known : *values) {
      if (known.name == v.name) return;
    }
    values->push_back(v);
  };
  auto add = [&](const PinId& id) {
    for (const PinId& p : *pins) {
      if (p.port == id.port && p.pin == id.pin) return;
    }
    pins->push_back(id);
  };
  for (const std::string& n : names) {
    bool group = false;
    for (const Wire& w : kWiring) {
      if (w.group == nullptr || n != w.group) continue;
      add(w.id());
      group = true;
    }
    if (group) continue;
    bool value = false;
    for (const TraceValue& v : BoardValues()) {
      if (n != kValuesGroup && n != v.name) continue;
      addValue(v);
      value = true;
    }
    if (value) continue;
    const bool portOk = n.size() >= 3 && n[0] == 'P' && std::string("ABCDF").find(n[1]) != std::string::npos;
    bool digits = portOk;
    for (size_t i = 2; digits && i < n.size(); ++i) digits = n[i] >= '0' && n[i] <= '9';
    if (!digits || n.size() > 4 || std::stoi(n.substr(2)) > 15) {
      if (error) {
        *error = "unknown pin, group or value: " + n + " (pins like PC0, groups: " + TraceGroupNames() +
                 ", values like temp_9A_1 or fan_rpm)";
      }
      return false;
    }
    add(PinId::parse(n));
  }
  if (pins->empty() && values->empty()) {
    if (error) *error = "no pins to trace";
    return false;
  }
  return true;
}

// Changes are held back a little before they are written: a serial frame
// reaches the trace when its stop bit ends, and its edges lie up to one
// frame time back (a frame takes 36 ms at 300 Bd), while the file's time
// stamps must only grow.
constexpr Nanos kHoldBack = 50 * kMilli;
// Board values are sampled this often and written when they change.
constexpr Nanos kValueSample = 10 * kMilli;

struct VcdTrace::State {
  Board* board = nullptr;
  std::FILE* file = nullptr;
  Nanos lastTime = 0;
  // Changes are written after the initial levels' time stamp: a change at
  // that instant (a start bit sent as the trace starts) would otherwise
  // stand under the same time stamp as the initial levels, and a reader
  // would never see the level before it.
  Nanos firstChange = 0;
  uint64_t changes = 0;
  // The first write error (errno), and what stop() reports.
  int writeError = 0;
  std::string closeError;
  // A change is "0id", "1id" or "r<value> id".
  std::multimap<Nanos, std::string> pending;
  std::vector<TraceValue> values;
  std::vector<std::string> valueIds;
  std::vector<double> valueLast;
  Scheduler::EventId sampleEvent = 0;

  void change(const std::string& id, bool level) { changeAt(board->now(), id, level); }
  void changeAt(Nanos t, const std::string& id, bool level) { record(t, (level ? "1" : "0") + id); }
  void record(Nanos t, std::string line) {
    if (file == nullptr) return;
    pending.emplace(std::max({t, lastTime, firstChange}), std::move(line));
    const Nanos now = board->now();
    flush(now > kHoldBack ? now - kHoldBack : 0);
  }
  static std::string Real(double v, const std::string& id) {
    char b[40];
    std::snprintf(b, sizeof b, "r%.10g ", v);
    return b + id;
  }
  // The sampling event re-arms itself until the trace closes.
  void armSample(const std::weak_ptr<State>& self) {
    sampleEvent = board->scheduler().after(kValueSample, [self] {
      auto s = self.lock();
      if (!s || s->file == nullptr) return;
      s->sample();
      s->armSample(self);
    });
  }
  void sample() {
    for (size_t i = 0; i < values.size(); ++i) {
      const double v = values[i].read(*board);
      if (v == valueLast[i]) continue;
      valueLast[i] = v;
      record(board->now(), Real(v, valueIds[i]));
    }
  }
  // The edges of one frame, ending now: start bit, data, parity, stop bits.
  void frame(const std::string& id, const SerialWaveform& wave) {
    const Nanos end = board->now();
    const Nanos length = static_cast<Nanos>(std::llround(wave.bitNs * wave.bitCount));
    const Nanos start = end > length ? end - length : 0;
    bool level = true;  // idle
    for (int i = 0; i < wave.bitCount; ++i) {
      const bool bit = (wave.levels >> i) & 1u;
      if (bit != level) changeAt(start + static_cast<Nanos>(std::llround(wave.bitNs * i)), id, bit);
      level = bit;
    }
    if (!level) changeAt(end, id, true);
  }
  // The host's I2C bus, drawn from the model's conditions and bit slots: SDA
  // changes while SCL is low, SCL is high for the middle of each slot.
  std::string sclId, sdaId;
  bool scl = true, sda = true;
  Nanos busAt = 0;
  void line(const std::string& id, bool& current, bool level, Nanos t) {
    if (current == level) return;
    current = level;
    if (!id.empty()) changeAt(t, id, level);
  }
  void wire(const I2c::WireEvent& e) {
    const Nanos bit = e.bitNs;
    Nanos t = std::max(e.at, busAt);
    switch (e.kind) {
      case I2c::WireEvent::Start:
        if (!scl) line(sdaId, sda, true, t);
        line(sclId, scl, true, t + bit / 8);
        line(sdaId, sda, false, t + bit / 4);
        line(sclId, scl, false, t + 3 * bit / 8);
        busAt = t + bit / 2;
        break;
      case I2c::WireEvent::Stop:
        if (scl && sda) break;  // the bus is free already
        line(sdaId, sda, false, t);
        line(sclId, scl, true, t + bit / 8);
        line(sdaId, sda, true, t + bit / 4);
        busAt = t + bit / 2;
        break;
      case I2c::WireEvent::Bits:
        for (int i = 0; i < e.count; ++i) {
          const Nanos slot = std::max(e.at + i * bit, busAt);
          line(sdaId, sda, ((e.levels >> (e.count - 1 - i)) & 1u) != 0u, slot + bit / 8);
          line(sclId, scl, true, slot + bit / 4);
          line(sclId, scl, false, slot + 3 * bit / 4);
          busAt = slot + bit;
        }
        break;
    }
  }
  void flush(Nanos upTo) {
    while (!pending.empty() && pending.begin()->first <= upTo) {
      const auto& [t, change] = *pending.begin();
      if (t != lastTime) {
        std::fprintf(file, "#%llu\n", static_cast<unsigned long long>(t));
        lastTime = t;
      }
      std::fprintf(file, "%s\n", change.c_str());
      ++changes;
      pending.erase(pending.begin());
    }
    noteWriteError();
  }
  void noteWriteError() {
    if (writeError == 0 && std::ferror(file)) writeError = errno != 0 ? errno : EIO;
  }
  void close() {
    if (file == nullptr) return;
    if (sampleEvent != 0) board->scheduler().cancel(sampleEvent);
    sampleEvent = 0;
    flush(kNever);
    // A last time stamp after the last change, so viewers show the final
    // levels up to now (and a decoder sees the last edge, also when it lies
    // at this instant or, drawn from a bit slot, just after it).
    const Nanos t = std::max(board->now(), lastTime + 1);
    std::fprintf(file, "#%llu\n", static_cast<unsigned long long>(t));
    noteWriteError();
    if (std::fflush(file) != 0 && writeError == 0) writeError = errno;
    if (std::fclose(file) != 0 && writeError == 0) writeError = errno;
    file = nullptr;
    if (writeError != 0) closeError = std::strerror(writeError);
  }
};

VcdTrace::VcdTrace(Board& board, const std::string& path, const std::vector<PinId>& pins,
                   const std::vector<TraceValue>& values)
    : state_(std::make_shared<State>()), path_(path) {
  state_->board = &board;
  state_->file = std::fopen(path.c_str(), "w");
  if (state_->file == nullptr) throw std::runtime_error("cannot write " + path);
  std::FILE* f = state_->file;
  std::fprintf(f, "$version board-sim pin trace $end\n$timescale 1ns $end\n$scope module board $end\n");
  std::vector<std::string> ids;
  for (size_t i = 0; i < pins.size(); ++i) {
    ids.push_back(Identifier(i));
    std::fprintf(f, "$var wire 1 %s %s $end\n", ids.back().c_str(), TraceSignalName(pins[i]).c_str());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    state_->valueIds.push_back(Identifier(pins.size() + i));
    std::fprintf(f, "$var real 64 %s %s $end\n", state_->valueIds.back().c_str(), values[i].name.c_str());
  }
  state_->values = values;
  std::fprintf(f, "$upscope $end\n$enddefinitions $end\n");
  state_->lastTime = board.now();
  state_->firstChange = board.now() + 1;
  std::fprintf(f, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(state_->lastTime));
  // The serial port's pins are the USART's: their levels come from the
  // frames on the wire (idle high), not from the port's pin state.
  // So are the host's I2C bus pins: the bus is modelled byte by byte, its
  // lines are drawn from the I2C model's conditions and bit slots.
  const PinId tx = PinFor("USART1_TX"), rx = PinFor("USART1_RX");
  const PinId scl = PinFor("I2C1_SCL"), sda = PinFor("I2C1_SDA");
  auto is = [](const PinId& a, const PinId& b) { return a.port == b.port && a.pin == b.pin; };
  auto drawn = [&](const PinId& p) { return is(p, tx) || is(p, rx) || is(p, scl) || is(p, sda); };
  std::string txId, rxId;
  I2c& host = board.chip().i2c1();
  for (size_t i = 0; i < pins.size(); ++i) {
    if (is(pins[i], tx)) txId = ids[i];
    if (is(pins[i], rx)) rxId = ids[i];
    if (is(pins[i], scl)) state_->sclId = ids[i];
    if (is(pins[i], sda)) state_->sdaId = ids[i];
    const bool level = drawn(pins[i]) || board.port(pins[i].port).level(pins[i].pin);
    std::fprintf(f, "%c%s\n", level ? '1' : '0', ids[i].c_str());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    state_->valueLast.push_back(values[i].read(board));
    std::fprintf(f, "%s\n", State::Real(state_->valueLast.back(), state_->valueIds[i]).c_str());
  }
  std::fprintf(f, "$end\n");
  state_->noteWriteError();
  // A trace that starts inside a host transfer draws it from its next
  // condition or bit slot on, from idle levels.
  state_->busAt = board.now();
  std::weak_ptr<State> weak = state_;
  for (size_t i = 0; i < pins.size(); ++i) {
    if (drawn(pins[i])) continue;
    const std::string id = ids[i];
    board.port(pins[i].port).addListener(pins[i].pin, [weak, id](bool level) {
      if (auto s = weak.lock()) s->change(id, level);
    });
  }
  if (!txId.empty() || !rxId.empty()) {
    board.terminal().onWire = [weak, txId, rxId](bool towardChip, const SerialWaveform& wave) {
      auto s = weak.lock();
      const std::string& id = towardChip ? rxId : txId;
      if (s && !id.empty()) s->frame(id, wave);
    };
  }
  if (!state_->sclId.empty() || !state_->sdaId.empty()) {
    host.onWire = [weak](const I2c::WireEvent& e) {
      if (auto s = weak.lock()) s->wire(e);
    };
  }
  if (!values.empty()) state_->armSample(weak);
}

VcdTrace::~VcdTrace() { stop(); }

bool VcdTrace::stop(std::string* error) {
  state_->close();
  if (state_->closeError.empty()) return true;
  if (error != nullptr) *error = "cannot write " + path_ + ": " + state_->closeError;
  return false;
}

bool VcdTrace::active() const { return state_->file != nullptr; }

uint64_t VcdTrace::changes() const { return state_->changes; }

}  // namespace sim
