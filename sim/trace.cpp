#include "trace.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace sim {

namespace {

struct Role {
  const char* pin;
  const char* role;
};
constexpr Role kRoles[] = {
    {"PC0", "SCL1"},        {"PC1", "SDA1"},         {"PC11", "SCL0"},           {"PC12", "SDA0"},
    {"PA15", "SPI_CS"},     {"PB3", "SPI_CLK"},      {"PB4", "SPI_MISO"},        {"PB5", "SPI_MOSI"},
    {"PC7", "HOST_RESET"},  {"PC6", "HOST_RESET_STATE"}, {"PC9", "LD13"},        {"PB9", "LD14"},
    {"PA1", "RGB_RED"},     {"PA2", "RGB_GREEN"},    {"PA3", "RGB_BLUE"},        {"PF4", "PULSE_1HZ"},
    {"PB6", "I2C1_SCL"},    {"PB7", "I2C1_SDA"},     {"PB10", "I2C2_SCL"},       {"PB11", "I2C2_SDA"},
    {"PA9", "USART1_TX"},   {"PA10", "USART1_RX"},   {"PC2", "COLOUR_RELEASE"},
};

struct Group {
  const char* name;
  std::vector<const char*> pins;
};
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"bus0", {"PC11", "PC12"}},
      {"bus1", {"PC0", "PC1"}},
      {"spi", {"PA15", "PB3", "PB4", "PB5"}},
      {"host-reset", {"PC6", "PC7"}},
      {"leds", {"PC9", "PB9", "PA1", "PA2", "PA3"}},
      {"pulse", {"PF4"}},
      {"i2c1", {"PB6", "PB7"}},
      {"i2c2", {"PB10", "PB11"}},
      {"serial", {"PA9", "PA10"}},
  };
  return groups;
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

}  // namespace

std::string TraceSignalName(const PinId& pin) {
  const std::string name = pin.name();
  for (const Role& r : kRoles) {
    if (name == r.pin) return name + "_" + r.role;
  }
  return name;
}

std::string TraceGroupNames() {
  std::string all;
  for (const Group& g : Groups()) all += (all.empty() ? "" : ", ") + std::string(g.name);
  return all;
}

bool ExpandTracePins(const std::vector<std::string>& names, std::vector<PinId>* pins, std::string* error) {
  pins->clear();
  auto add = [&](const PinId& id) {
    for (const PinId& p : *pins) {
      if (p.port == id.port && p.pin == id.pin) return;
    }
    pins->push_back(id);
  };
  for (const std::string& n : names) {
    bool group = false;
    for (const Group& g : Groups()) {
      if (n != g.name) continue;
      for (const char* p : g.pins) add(PinId::parse(p));
      group = true;
    }
    if (group) continue;
    const bool portOk = n.size() >= 3 && n[0] == 'P' && std::string("ABCDF").find(n[1]) != std::string::npos;
    bool digits = portOk;
    for (size_t i = 2; digits && i < n.size(); ++i) digits = n[i] >= '0' && n[i] <= '9';
    if (!digits || n.size() > 4 || std::stoi(n.substr(2)) > 15) {
      if (error) *error = "unknown pin or group: " + n + " (pins like PC0, groups: " + TraceGroupNames() + ")";
      return false;
    }
    add(PinId::parse(n));
  }
  if (pins->empty()) {
    if (error) *error = "no pins to trace";
    return false;
  }
  return true;
}

struct VcdTrace::State {
  Board* board = nullptr;
  std::FILE* file = nullptr;
  Nanos lastTime = 0;
  uint64_t changes = 0;

  void change(const std::string& id, bool level) {
    if (file == nullptr) return;
    const Nanos t = board->now();
    if (t != lastTime) {
      std::fprintf(file, "#%llu\n", static_cast<unsigned long long>(t));
      lastTime = t;
    }
    std::fprintf(file, "%c%s\n", level ? '1' : '0', id.c_str());
    ++changes;
  }
  void close() {
    if (file == nullptr) return;
    // A last time stamp, so viewers show the final levels up to now.
    const Nanos t = board->now();
    if (t != lastTime) std::fprintf(file, "#%llu\n", static_cast<unsigned long long>(t));
    std::fclose(file);
    file = nullptr;
  }
};

VcdTrace::VcdTrace(Board& board, const std::string& path, const std::vector<PinId>& pins)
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
  std::fprintf(f, "$upscope $end\n$enddefinitions $end\n");
  state_->lastTime = board.now();
  std::fprintf(f, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(state_->lastTime));
  for (size_t i = 0; i < pins.size(); ++i) {
    std::fprintf(f, "%c%s\n", board.port(pins[i].port).level(pins[i].pin) ? '1' : '0', ids[i].c_str());
  }
  std::fprintf(f, "$end\n");
  for (size_t i = 0; i < pins.size(); ++i) {
    std::weak_ptr<State> weak = state_;
    const std::string id = ids[i];
    board.port(pins[i].port).addListener(pins[i].pin, [weak, id](bool level) {
      if (auto s = weak.lock()) s->change(id, level);
    });
  }
}

VcdTrace::~VcdTrace() { stop(); }

void VcdTrace::stop() { state_->close(); }

bool VcdTrace::active() const { return state_->file != nullptr; }

uint64_t VcdTrace::changes() const { return state_->changes; }

}  // namespace sim
