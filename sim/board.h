// The simulated board: the chip running the firmware in virtual time, the
// board's wiring (pull-ups, devices on pins and buses), power, and run
// control for tests and for the board-sim program.
//
// The firmware runs on its own stack, in a context of its own on the
// caller's thread: the caller hands control to the firmware with
// runFor/runUntil (a user-space context switch, no system call) and gets it
// back when virtual time reaches the target or the condition holds. Between
// runs the caller may read pins, models and firmware globals freely.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/i2c_pin_interface.h"
#include "devices/board_part.h"
#include "mcu/chip.h"
#include "mcu/gpio.h"
#include "mcu/scheduler.h"
#include "recent_log.h"
#include "wiring.h"

namespace sim {

class HostProcessor;
class HostResetLines;
class HostDebugLink;
class Eeprom24c02;
class HotSwapController;
class RealTimeClock;
class SerialTerminal;
class FlashMemory;
class SensorDevice;
class TempMonitor;
class FanController;
class PowerMonitor;
class RgbLed;

namespace emu {
class EmulatedCore;
}

// How the board is built: which core runs the chip.
struct BoardOptions {
  // Empty: the firmware linked into the simulator runs on the host's
  // processor. Otherwise a chip image (ELF or raw binary) programmed into
  // the flash and run on the emulated Cortex-M0 (sim/emu).
  std::string chipImage;
  // The chip image the build made from the linked firmware (a raw binary):
  // the flash starts from it, and the linked firmware runs only while the
  // flash begins with it. Unset: the build tree's own
  // (build/chip/supervisor.bin); empty: none.
  std::optional<std::string> builtImage = std::nullopt;
  // With no built image known: whether the linked firmware runs from
  // whatever the flash holds (true), or from nothing at all (false).
  bool firmwareWithoutBuiltImage = true;
  // The parts the board carries, one row each (wiring.h); a test may add
  // one.
  std::vector<PartRow> parts{std::begin(kParts), std::end(kParts)};
};

struct ResetRecord {
  Nanos time;
  ResetCause cause;
};

class Board {
 public:
  Board() : Board(BoardOptions{}) {}
  // Throws std::runtime_error when the chip image cannot be loaded.
  explicit Board(const BoardOptions& options);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Applies power: the chip starts from its reset handler at the current time.
  void powerOn();
  bool powered() const { return powered_; }
  // Power lost and back after `offTime`: a power-on reset of the chip.
  void powerCycle(Nanos offTime = 10 * kMilli);
  // The chip's BOOT0 pin, sampled at every reset: high starts the built-in
  // bootloader in system memory instead of the code in flash (the option
  // bytes keep nBOOT1 set, as they come from the factory).
  void setBoot0(bool high) { boot0_ = high; }
  bool boot0() const { return boot0_; }

  void runFor(Nanos duration);
  // Runs until cond() holds (checked after every step of virtual time) or the
  // time-out passes. Returns whether cond() held.
  bool runUntil(const std::function<bool()>& cond, Nanos timeout);
  // The same for a cond() that can turn true only where wakeRun() is
  // called (in an event or an access of the run): from there on it is
  // checked after every step, so the run stops at the same step as
  // runUntil's, and until then the board watches no step.
  bool runUntilWoken(const std::function<bool()>& cond, Nanos timeout);
  void wakeRun();
  Nanos now() const { return sched_.now(); }
  // Runs fn on the firmware's stack as if the firmware's main line called
  // it: at the first point from now where the core is in thread mode with
  // interrupts enabled (never inside a handler or a masked region; in the
  // built-in bootloader, where no firmware runs, at once); virtual
  // time moves while fn runs. Throws std::logic_error when no such point
  // comes within 100 ms. An exception fn throws reaches the caller, the
  // firmware going on where it was. For module tests of firmware functions
  // that touch the hardware.
  void callOnChip(const std::function<void()>& fn);

  // ---- the board's parts, one per row of its description (wiring.h)
  struct PlacedPart {
    PartRow row;
    std::unique_ptr<BoardPart> part;
  };
  const std::vector<PlacedPart>& parts() const { return parts_; }
  // The part answering at `address8` on the bus so named ("i2c2"); nullptr:
  // none does.
  BoardPart* part(const std::string& bus, uint8_t address8);
  BoardPart* part(const std::string& role);  // nullptr: no row of that role
  // A part by its role as the type it is; nullptr: none, or another type.
  template <class T>
  T* find(const std::string& role) {
    return dynamic_cast<T*>(part(role));
  }

  // The parts the rest of the code reaches by type (std::out_of_range when
  // the board was built without them):
  SerialTerminal& terminal() { return *Need(terminal_, "terminal"); }      // on USART1, 38400 8O1
  HostProcessor& host() { return *Need(host_, "host"); }                   // master of the host's I2C bus (I2C1)
  HostResetLines& hostReset() { return *Need(hostReset_, "host-reset"); }  // reset input PC7, reset-state output PC6
  HostDebugLink& hostDebug() { return *Need(hostDebug_, "host-debug"); }   // PA15 CS, PB3 clock, PB5 in, PB4 out
  Eeprom24c02& eeprom() { return *Need(eeprom_, "eeprom"); }               // 0xA0 on bit-banged bus 1 (PC0, PC1)
  HotSwapController& hotSwap() { return *Need(hotSwap_, "hotswap"); }      // 0x88 on bit-banged bus 0 (PC11, PC12)
  // Their pin-level bus interfaces: protocol checks, counts, presence and
  // acknowledge faults.
  I2cPinInterface& eepromPins();
  I2cPinInterface& hotSwapPins();
  RealTimeClock& rtc() { return *Need(rtc_, "clock"); }  // 0x64 on the host's I2C bus (I2C1), 1 Hz pulse on PF4
  // The sensor bus (I2C2): temperature monitors, fan controller, power
  // monitors, by address.
  static constexpr const char* kSensorBus = "i2c2";
  TempMonitor& tempMonitor(uint8_t address8);  // throws std::out_of_range for another address
  FanController& fanController() { return *Need(fan_, "fan"); }
  PowerMonitor& powerMonitor(uint8_t address8);
  SensorDevice* sensorDevice(uint8_t address8);       // nullptr: no part there
  RgbLed& rgbLed() { return *Need(rgbLed_, "rgb"); }  // on PA1-PA3, driven by TIM2 channels 2-4

  Scheduler& scheduler() { return sched_; }
  Chip& chip() { return chip_; }
  // The emulated core running the chip image; nullptr when the linked
  // firmware runs.
  emu::EmulatedCore* emulatedCore() { return emulated_.get(); }
  FaultInjector& faults() { return chip_.faults(); }

  bool pin(const std::string& name);
  GpioPort& port(char name) { return chip_.port(name); }
  void recordPin(const std::string& name);
  const std::vector<std::pair<Nanos, bool>>& pinHistory(const std::string& name);

  // Every check failure the board's models recorded so far, one line each:
  // bus protocol violations of the bit-banged buses and of the host's
  // debug-state link, misuse of a part (the EEPROM addressed in its write
  // cycle, the host's state read while it runs), driver fights on the pins, and
  // chip misuse (an unclocked peripheral, a register changed while locked);
  // on the emulated core also its faults (HardFault, lock-up, stack
  // overflow, a handler that does not return).
  std::vector<std::string> violations();

  // The chip's last kResetsKept resets (power-ons included); resets().total() counts all.
  static constexpr size_t kResetsKept = 256;
  const RecentLog<ResetRecord>& resets() const { return resets_; }
  int restartCount() const { return static_cast<int>(resets_.total()) - 1; }  // after the first power-on

  // Called in the firmware's context when the chip is about to start after a
  // reset (devices that follow power or reset hook in here).
  void addResetListener(std::function<void(ResetCause)> listener) { resetListeners_.push_back(std::move(listener)); }
  // Called in the firmware's context when the core starts other code than the
  // firmware's reset handler, with a line for the log: "system bootloader",
  // a Go into the firmware, or an address with no code the simulator runs.
  void addCoreListener(std::function<void(const std::string& what)> listener) {
    coreListeners_.push_back(std::move(listener));
  }
  // The chip's main flash (FlashMemory), for images and state files.
  FlashMemory& flash() { return chip_.flashMemory(); }
  // True while the flash holds what the linked firmware was built into (or
  // no built image is known to compare with, unless the options say no).
  bool firmwareInFlash() const;
  // Devices may reset or power-cycle the board from their events.
  [[noreturn]] void powerCycleFromDevice(Nanos offTime);

 private:
  Scheduler sched_;
  Chip chip_;
  std::unique_ptr<emu::EmulatedCore> emulated_;
  bool powered_ = false;
  bool firmwareWithoutBuiltImage_ = true;
  RecentLog<ResetRecord> resets_{kResetsKept};
  std::vector<std::function<void(ResetCause)>> resetListeners_;
  std::vector<std::function<void(const std::string&)>> coreListeners_;

  // ---- the buses and the parts, built from the rows in Board::Board
  struct Bus {
    const BusRow* row;
    I2c* i2c;                         // a peripheral's bus
    std::unique_ptr<PinI2cBus> pins;  // a bit-banged bus
  };
  std::vector<Bus> buses_;
  std::vector<PlacedPart> parts_;
  SerialTerminal* terminal_ = nullptr;
  HostProcessor* host_ = nullptr;
  HostResetLines* hostReset_ = nullptr;
  HostDebugLink* hostDebug_ = nullptr;
  Eeprom24c02* eeprom_ = nullptr;
  HotSwapController* hotSwap_ = nullptr;
  RealTimeClock* rtc_ = nullptr;
  FanController* fan_ = nullptr;
  RgbLed* rgbLed_ = nullptr;
  template <class T>
  static T* Need(T* part, const char* role) {
    if (part == nullptr) throw std::out_of_range(std::string("the board has no part ") + role);
    return part;
  }

  // run control: the firmware's context and the caller's, each suspended
  // while the other runs (board.cpp)
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
  // What ended the firmware's context other than a reset or the shutdown
  // (a model's exception); handed to the caller and to every later run.
  std::exception_ptr stopped_;
  std::exception_ptr callError_;  // what a callOnChip function threw
  bool shutdown_ = false;
  bool powerCycleRequested_ = false;
  bool boot0_ = false;
  Nanos pendingOffTime_ = 0;
  Nanos stopAt_ = 0;
  const std::function<bool()>* until_ = nullptr;
  bool untilHeld_ = false;
  bool wakeable_ = false;  // in runUntilWoken
  bool woken_ = false;     // wakeRun() came: its cond is checked at every step
  const std::function<void()>* pendingCall_ = nullptr;
  bool callWaiting_ = false;  // the call waits for thread mode, interrupts enabled
  bool callRefused_ = false;

  void buildFromRows(const std::vector<PartRow>& rows);
  void firmwareMain();
  void onTimeStep();
  void watchSteps();
  bool runChecking(const std::function<bool()>& cond, Nanos timeout, bool wakeable);
  void handToFirmware();
  void yieldToCaller();
  void startChip(ResetCause cause, Nanos offTime);
  // Runs the code at the entry address until a reset; a jump moves on to
  // its target.
  void runFrom(uint32_t entry);
  void tellCore(const std::string& what);
  bool atCallPoint();
  void runPendingCall();
};

}  // namespace sim
