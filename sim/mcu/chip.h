// The simulated STM32F058: register bus, core clock and cycle costs, the
// Cortex-M0 exception model (PRIMASK, priorities, nesting), resets, and the
// peripheral models. One Chip is active per process (the firmware's globals
// are the process's own), reached by the register proxies through Chip::active().
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Rcc;
class FlashInterface;
class GpioPort;
class Exti;
class Syscfg;
class Iwdg;
class CorePeripherals;
class SystemMemory;
class FlashMemory;
class BootAlias;
class I2c;
class Usart;
class Timer;

enum class ResetCause { PowerOn, Watchdog, Software };
const char* ResetCauseName(ResetCause cause);

// Thrown to unwind the firmware when the chip resets.
struct ChipReset {
  ResetCause cause;
};
// Thrown to unwind the firmware when the board is switched off for good.
struct BoardShutdown {};
// Thrown when the running code branches to other code (the firmware's jump
// into the bootloader, the bootloader's Go): what ran is left as a reset
// leaves it, and the board starts the code at the address.
struct CoreJump {
  uint32_t address;
};

// The core's state at a jump, for checks of what the jumping code prepared.
struct JumpRecord {
  uint64_t time = 0;
  uint32_t address = 0;
  uint32_t msp = 0;
  bool primask = false;
  uint32_t rccCr = 0, rccCfgr = 0, rccCfgr2 = 0, rccCfgr3 = 0, rccCir = 0;
  uint32_t sysTickCtrl = 0, sysTickLoad = 0, sysTickVal = 0;
  uint32_t memMode = 0;
  uint32_t hclkHz = 0;
};

// Firmware entry points the chip calls: the vector table (exception number
// 0..47, nullptr where reserved) and the reset handler.
struct FirmwareEntry {
  void (*const* vectors)(void);
  int vectorCount;
  void (*resetHandler)(void);
};

constexpr int kExceptionSysTick = 15;
constexpr int kExceptionPendSV = 14;
constexpr int kExceptionSVCall = 11;
constexpr int kIrqBase = 16;
constexpr int kIrqCount = 32;

class Chip {
 public:
  explicit Chip(Scheduler& scheduler);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  static Chip* active() { return active_; }
  void makeActive() { active_ = this; }

  Scheduler& scheduler() { return sched_; }
  FaultInjector& faults() { return faults_; }
  Nanos now() const { return sched_.now(); }

  // ---- bus
  void attach(uint32_t base, uint32_t size, Peripheral* model);
  uint32_t busRead(uint32_t address);
  void busWrite(uint32_t address, uint32_t value);
  uint64_t unmappedAccesses() const { return unmapped_; }

  // ---- time: every access and intrinsic costs core cycles at HCLK
  void spendCycles(uint32_t cycles);
  // A calibrated busy wait of the firmware (BusyWaitCycles).
  void busyWait(uint32_t cycles);
  void waitForInterrupt();
  uint32_t hclkHz() const;
  uint64_t instructionsCharged() const { return charged_; }
  // An emulated core runs the chip image's machine code: it charges the
  // cycles of each instruction itself and takes exceptions between
  // instructions, so bus accesses only reach the models and the chip
  // delivers no interrupt by itself.
  void setEmulatedCore(bool on);
  bool emulatedCore() const { return emulatedCore_; }

  // ---- polling loops in virtual time
  // A loop that polls a status register (Peripheral::changesOnlyAtEvents)
  // and does nothing else reads the same value until the scheduler's next
  // event. Once two reads of the register in a row have returned the same
  // value with nothing in between (no other access, no intrinsic, no
  // exception taken, no time step the board looked at), a third read of it
  // first charges at once every read that would end before the next event
  // or runLimit, then is made as usual: it runs what is due and sees what a
  // read by read loop would see at that moment. Time, cycles charged and
  // every value the firmware sees stay as they were; only the number of
  // iterations such a loop makes is smaller (so a loop that counts its
  // reads must not poll a marked register). A loop that waits a fixed
  // number of cycles (busyWait) between its reads counts as well: whole
  // rounds of read and wait are charged at once then. Not while the board
  // watches every step (a runUntil's condition, a waiting call). On by
  // default.
  void setFastForwardPolls(bool on) {
    fastForward_ = on;
    breakPoll();
  }
  bool fastForwardPolls() const { return fastForward_; }
  uint64_t readsSkipped() const { return readsSkipped_; }

  // ---- exceptions
  void setPrimask(bool masked);
  // An instruction that writes PRIMASK (cpsid, cpsie, msr): its cycle, what
  // came due in it taken before the new mask, and once masking is lifted
  // what was held back by it.
  void primaskInstruction(bool masked);
  bool primask() const { return primask_; }
  void deliverInterrupts();
  // The scheduler's next event or SysTick's next wrap, whichever is first:
  // what a loop running the board on by itself waits for.
  Nanos nextWake();
  // Called after each time step while watchEveryStep is set, and after the
  // steps that reach runLimit; the board uses it to stop a run at its target.
  std::function<void()> onTimeStep;
  bool watchEveryStep = true;
  // The core never sleeps past this time; the board sets it to where it
  // wants control back.
  Nanos runLimit = kNever;

  // ---- resets
  [[noreturn]] void requestReset(ResetCause cause);
  // From here until the next reset the firmware is being unwound: register
  // accesses and intrinsics (a destructor on the way out) do nothing and
  // cost no time, as a chip in reset executes nothing.
  void beginUnwind() {
    unwinding_ = true;
    breakPoll();
  }
  bool unwinding() const { return unwinding_; }
  // The code left by a jump has been unwound; the code at its target runs.
  void endUnwind() {
    unwinding_ = false;
    breakPoll();
  }
  // ---- stack pointer and jumps (the intrinsics __set_MSP and JumpToAddress)
  void setMsp(uint32_t value) { msp_ = value; }
  uint32_t msp() const { return msp_; }
  [[noreturn]] void jumpTo(uint32_t address);
  const std::vector<JumpRecord>& jumps() const { return jumps_; }
  // Applied by the board after it caught ChipReset: models back to reset
  // state, reset flags set.
  void applyReset(ResetCause cause);
  void setFirmware(const FirmwareEntry& entry) { firmware_ = entry; }
  const FirmwareEntry& firmware() const { return firmware_; }

  // ---- models
  Rcc& rcc() { return *rcc_; }
  FlashInterface& flash() { return *flash_; }
  FlashMemory& flashMemory() { return *flashMemory_; }
  const FlashMemory& flashMemory() const { return *flashMemory_; }
  SystemMemory& systemMemory() { return *sysmem_; }
  GpioPort& port(char name);  // 'A', 'B', 'C', 'D', 'F'
  // True while both pins of the port are in alternate function `function`
  // and the port is clocked: a peripheral reaches its lines only then (the
  // board says which pins, I2c::setPinCheck).
  std::function<bool()> pinsInAlternateFunction(char port, int pinA, int pinB, uint32_t function);
  Exti& exti() { return *exti_; }
  Syscfg& syscfg() { return *syscfg_; }
  Iwdg& iwdg() { return *iwdg_; }
  CorePeripherals& core() { return *core_; }
  // ---- communication peripherals (one accessor each)
  Usart& usart1() { return *usart1_; }
  I2c& i2c1() { return *i2c1_; }
  I2c& i2c2() { return *i2c2_; }
  // ---- timers
  Timer& tim2() { return *tim2_; }

  // The EXTI lines or their port selection changed: the ports look at which
  // lazily driven pins are watched now.
  void pinWatchChanged();

  // Clock-change listeners (SysTick, serial ports, timers re-time themselves).
  void addClockListener(std::function<void()> listener) { clockListeners_.push_back(std::move(listener)); }
  void notifyClockChange();

  // Things the firmware did that would misbehave on silicon (flash wait
  // states too low for the clock, access to an unclocked peripheral, ...).
  void reportViolation(const std::string& what);
  const std::vector<std::string>& violations() const { return violations_; }

  // Set while the built-in bootloader runs (from the firmware's jump to a
  // reset or a Go).
  bool inBootloader() const { return inBootloader_; }
  void enterBootloader() { inBootloader_ = true; }
  void leaveBootloader() { inBootloader_ = false; }

 private:
  static Chip* active_;
  struct Mapping {
    uint32_t base;
    uint32_t size;
    Peripheral* model;
  };
  Scheduler& sched_;
  FaultInjector faults_;
  std::vector<Mapping> map_;
  Mapping* lastHit_ = nullptr;
  uint64_t unmapped_ = 0;
  uint64_t charged_ = 0;
  // The time of a short step of n core cycles at cycleHz_ (the HCLK it was
  // worked out for): whole nanoseconds, and what is left over in units of
  // 1/(HCLK * 1000) ns, carried from step to step.
  static constexpr uint32_t kShortStep = 16;  // up to an exception entry
  uint32_t cycleHz_ = 0;
  uint64_t cycleDivisor_ = 0;  // HCLK * 1000
  uint64_t stepNs_[kShortStep + 1] = {};
  uint64_t stepRest_[kShortStep + 1] = {};
  uint64_t cyclePicoRemainder_ = 0;
  bool primask_ = false;
  bool inBootloader_ = false;
  bool unwinding_ = false;
  bool emulatedCore_ = false;
  uint32_t msp_ = 0;
  std::vector<JumpRecord> jumps_;
  FirmwareEntry firmware_{nullptr, 0, nullptr};
  std::vector<std::function<void()>> clockListeners_;
  std::vector<std::string> violations_;
  // The run of identical reads at the end of the access history.
  enum class Poll : uint8_t { None, Once, Status, Plain };
  bool fastForward_ = true;
  Poll poll_ = Poll::None;
  uint32_t pollAddress_ = 0;
  uint32_t pollValue_ = 0;
  uint32_t pollWait_ = 0;  // the cycles waited between the run's reads
  uint32_t waited_ = 0;    // the cycles waited since its last read
  uint64_t readsSkipped_ = 0;

  std::unique_ptr<Rcc> rcc_;
  std::unique_ptr<FlashInterface> flash_;
  std::unique_ptr<GpioPort> ports_[5];
  std::unique_ptr<Exti> exti_;
  std::unique_ptr<Syscfg> syscfg_;
  std::unique_ptr<Iwdg> iwdg_;
  std::unique_ptr<CorePeripherals> core_;
  std::unique_ptr<FlashMemory> flashMemory_;
  std::unique_ptr<SystemMemory> sysmem_;
  std::unique_ptr<BootAlias> bootAlias_;
  // ---- communication peripheral models (one member each)
  std::unique_ptr<Usart> usart1_;
  std::unique_ptr<I2c> i2c1_;
  std::unique_ptr<I2c> i2c2_;
  std::unique_ptr<Timer> tim2_;

  void takeInterrupts(int exception);
  void advanceTime(uint32_t cycles);
  void advanceTimeFully(uint32_t cycles);
  void stepWatched();
  void breakPoll() {
    poll_ = Poll::None;
    waited_ = 0;
  }
  void notePollRead(uint32_t address, uint32_t value, const Peripheral* p, uint32_t offset);
  void skipPolledReads();
  void setCycleTime(uint32_t hz);
  Peripheral* lookup(uint32_t address, uint32_t* offset);
};

}  // namespace sim
