// Fault injection for platform steps: a named step fails its next N attempts.
// The models ask at the point where the step can fail on silicon (a PLL that
// does not lock, a clock switch that does not follow, a peripheral that does
// not acknowledge its enable). Counts survive chip resets.
#pragma once
#include <map>
#include <string>

namespace sim {

namespace step {
inline constexpr const char* kOscillator = "oscillator";               // PLL does not lock
inline constexpr const char* kBusClocks = "bus-clocks";                // system clock switch does not follow
inline constexpr const char* kPeripheralClocks = "peripheral-clocks";  // kernel clock selection reads back wrong
inline constexpr const char* kTick = "tick";                           // SysTick reload reads back wrong when confirmed
inline constexpr const char* kUartInit = "uart-init";                  // USART never acknowledges its enable
inline constexpr const char* kLedTimer = "led-timer";                  // TIM2 does not take its auto-reload value
inline constexpr const char* kI2cInit = "i2c-init";                    // an I2C peripheral does not take its timing
}  // namespace step

class FaultInjector {
 public:
  void failNext(const std::string& step, int times) { remaining_[step] = times; }
  // True (and one fewer left) when the step is to fail now.
  bool consume(const std::string& step) {
    auto it = remaining_.find(step);
    if (it == remaining_.end() || it->second <= 0) return false;
    --it->second;
    ++failed_[step];
    return true;
  }
  int failedSoFar(const std::string& step) const {
    auto it = failed_.find(step);
    return it == failed_.end() ? 0 : it->second;
  }
  void clear() { remaining_.clear(); }

 private:
  std::map<std::string, int> remaining_;
  std::map<std::string, int> failed_;
};

}  // namespace sim
