#include "board.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN_FIBERS 1
#endif
#endif
#ifdef SIM_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

#include "devices/eeprom_24c02.h"
#include "devices/fan_controller.h"
#include "devices/host_debug_link.h"
#include "devices/host_processor.h"
#include "devices/host_reset_lines.h"
#include "devices/hotswap_controller.h"
#include "devices/power_monitor.h"
#include "devices/real_time_clock.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "devices/temp_monitor.h"
#include "emu/emulated_core.h"
#include "mcu/bootloader.h"
#include "mcu/core_peripherals.h"
#include "mcu/firmware_link.h"
#include "mcu/flash_memory.h"
#include "mcu/i2c.h"
#include "mcu/system_memory.h"
#include "mcu/tim.h"
#include "wiring.h"

namespace sim {

namespace {
constexpr Nanos kResetHold = 20 * kMicro;  // reset pulse and option byte load
// How long callOnChip waits for the firmware to reach thread mode with
// interrupts enabled (masked regions last microseconds).
constexpr Nanos kCallWait = 100 * kMilli;
// The firmware's stack: what a thread gets by default (the sanitizer
// build's frames are large); pages are only used as it grows, and a guard
// page below it stops an overflow.
constexpr size_t kFirmwareStackSize = 8u << 20;
Board* g_board = nullptr;

namespace ctx = boost::context;

// AddressSanitizer follows each switch between the stacks (it checks and
// unpoisons the stack it believes current); nothing without it.
void StartSwitch(void** fakeStackSave, const void* bottom, size_t size) {
#ifdef SIM_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#else
  (void)fakeStackSave, (void)bottom, (void)size;
#endif
}
void FinishSwitch(void* fakeStackSave, const void** bottomOld, size_t* sizeOld) {
#ifdef SIM_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fakeStackSave, bottomOld, sizeOld);
#else
  (void)fakeStackSave, (void)bottomOld, (void)sizeOld;
#endif
}

// A guarded stack whose bounds are kept for the annotations.
struct RecordedStack {
  ctx::protected_fixedsize_stack inner{kFirmwareStackSize};
  ctx::stack_context* record;
  ctx::stack_context allocate() {
    *record = inner.allocate();
    return *record;
  }
  void deallocate(ctx::stack_context& stack) noexcept { inner.deallocate(stack); }
};

// The clock and data pins of a bus, by role; both on one port.
struct BusPins {
  char port;
  int scl, sda;
};
BusPins BusPinsFor(const char* sclRole, const char* sdaRole, const std::string& bus) {
  const PinId c = PinFor(sclRole), d = PinFor(sdaRole);
  if (c.port != d.port) throw std::logic_error(bus + ": SCL and SDA on different ports");
  return BusPins{c.port, c.pin, d.pin};
}
}  // namespace

// The firmware's context and the caller's: one runs, the other waits
// suspended in a switch. Exceptions never cross a switch: resets and the
// shutdown are caught at the bottom of the firmware's context, anything
// else is handed over (Board::stopped_).
struct Board::Contexts {
  ctx::fiber firmware;  // valid from construction until firmwareMain returns
  ctx::fiber caller;    // valid while the firmware runs
  ctx::stack_context stack{};
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
  void* callerFakeStack = nullptr;
  void* firmwareFakeStack = nullptr;

  // On the caller's side: runs the firmware until it hands control back or ends.
  void toFirmware() {
    StartSwitch(&callerFakeStack, static_cast<char*>(stack.sp) - stack.size, stack.size);
    firmware = std::move(firmware).resume();
    FinishSwitch(callerFakeStack, nullptr, nullptr);
  }
  // On the firmware's side: back to the caller until it hands control over again.
  void toCaller() {
    StartSwitch(&firmwareFakeStack, callerBottom, callerSize);
    caller = std::move(caller).resume();
    FinishSwitch(firmwareFakeStack, &callerBottom, &callerSize);
  }
};

PinId PinId::parse(const std::string& name) {
  if (name.size() < 3 || name[0] != 'P') throw std::invalid_argument("pin name like PC7 expected: " + name);
  const int n = std::stoi(name.substr(2));
  if (n < 0 || n > 15) throw std::invalid_argument("pin number 0..15 expected: " + name);
  return PinId{name[1], n};
}

std::string PinId::name() const { return std::string("P") + port + std::to_string(pin); }

Board::Board(const BoardOptions& options) : chip_(sched_) {
  if (g_board != nullptr) throw std::logic_error("one simulated board per process");
  if (!FirmwareLink::registered()) throw std::logic_error("no firmware linked");
  g_board = this;
  chip_.makeActive();
  chip_.setFirmware(FirmwareLink::entry());
  chip_.onTimeStep = [this] { onTimeStep(); };
  watchSteps();
  FirmwareLink::snapshotOnce();
  firmwareWithoutBuiltImage_ = options.firmwareWithoutBuiltImage;
  // The flash holds the image the build made from the linked firmware.
  {
    std::vector<uint8_t> image;
    std::string ignored;
    const std::string builtImage = options.builtImage ? *options.builtImage : std::string(SIM_BUILT_IMAGE);
    if (!builtImage.empty() && FlashMemory::readFile(builtImage, &image, &ignored) && !image.empty()) {
      chip_.flashMemory().loadImage(image);
      chip_.flashMemory().setBuiltImage(image);
    }
  }
  // The core choice: a chip image runs on the emulated core from the flash.
  if (!options.chipImage.empty()) {
    emu::ChipImage image;
    std::string error;
    if (!image.load(options.chipImage, &error)) {
      g_board = nullptr;
      throw std::runtime_error(error);
    }
    chip_.flashMemory().loadImage(image.flash());
    emulated_ = std::make_unique<emu::EmulatedCore>(chip_, std::move(image));
    addResetListener([this](ResetCause cause) { emulated_->chipReset(cause); });
  }
  // Pull-ups fitted on the board, as the wiring table lists them.
  for (const Wire& w : kWiring) {
    if (w.pullUp) chip_.port(w.port).setBoardPullUp(w.pin, true);
  }
  // ---- the buses, then the parts, row by row (wiring.h)
  // A row that does not fit (an unknown type or bus, a taken address)
  // refuses the board.
  try {
    buildFromRows(options.parts);
  } catch (...) {
    g_board = nullptr;
    throw;
  }
  // Power-on: the bit-banged buses' interfaces forget what they were in,
  // and every part starts as after power-on (the host too: the whole board
  // lost power). The parts keep their state through chip resets.
  addResetListener([this](ResetCause cause) {
    if (cause != ResetCause::PowerOn) return;
    for (Bus& b : buses_) {
      if (b.pins) b.pins->busPowerOnReset();
    }
    for (PlacedPart& p : parts_) p.part->powerOnReset();
  });
  // What the rest of the board code and the tests reach by type.
  terminal_ = find<SerialTerminal>("terminal");
  host_ = find<HostProcessor>("host");
  hostReset_ = find<HostResetLines>("host-reset");
  hostDebug_ = find<HostDebugLink>("host-debug");
  eeprom_ = find<Eeprom24c02>("eeprom");
  hotSwap_ = find<HotSwapController>("hotswap");
  rtc_ = find<RealTimeClock>("clock");
  fan_ = find<FanController>("fan");
  rgbLed_ = find<RgbLed>("rgb");

  contexts_ = std::make_unique<Contexts>();
  Contexts& c = *contexts_;
  c.firmware = ctx::fiber(std::allocator_arg, RecordedStack{{}, &c.stack}, [this, &c](ctx::fiber&& caller) {
    c.caller = std::move(caller);
    FinishSwitch(nullptr, &c.callerBottom, &c.callerSize);
    firmwareMain();
    StartSwitch(nullptr, c.callerBottom, c.callerSize);  // this stack ends: its fake frames go
    return std::move(c.caller);
  });
}

void Board::buildFromRows(const std::vector<PartRow>& rows) {
  for (const BusRow& row : kBuses) {
    const BusPins p = BusPinsFor(row.scl, row.sda, row.name);
    Bus bus{&row, nullptr, nullptr};
    if (row.kind == BusKind::Pins) {
      bus.pins = std::make_unique<PinI2cBus>(sched_, chip_.port(p.port), p.scl, p.sda, row.title);
    } else {
      // The peripheral reaches its bus through the pins the board routes it
      // to, in alternate function 1.
      for (I2c* i2c : {&chip_.i2c1(), &chip_.i2c2()}) {
        if (i2c->name() == row.title) bus.i2c = i2c;
      }
      if (bus.i2c == nullptr) throw std::logic_error(std::string(row.name) + ": no peripheral " + row.title);
      bus.i2c->setPinCheck(chip_.pinsInAlternateFunction(p.port, p.scl, p.sda, 1));
    }
    buses_.push_back(std::move(bus));
  }
  for (const PartRow& row : rows) {
    if (part(row.role) != nullptr) throw std::logic_error(std::string("two parts named ") + row.role);
    Bus* bus = nullptr;
    for (Bus& b : buses_) {
      if (std::strcmp(b.row->name, row.bus) == 0) bus = &b;
    }
    if (bus == nullptr && std::strcmp(row.bus, kOnPins) != 0) {
      throw std::logic_error(std::string(row.role) + ": no bus " + row.bus);
    }
    const PartSite site{*this,
                        sched_,
                        chip_,
                        row,
                        bus != nullptr ? bus->i2c : nullptr,
                        bus != nullptr && bus->i2c != nullptr ? &bus->i2c->bus() : nullptr,
                        bus != nullptr ? bus->pins.get() : nullptr};
    parts_.push_back(PlacedPart{row, PartType::Make(site)});
  }
}

Board::~Board() {
  // The firmware unwinds its stack and its context ends.
  shutdown_ = true;
  if (contexts_->firmware) contexts_->toFirmware();
  g_board = nullptr;
}

void Board::powerOn() {
  if (powered_) return;
  powered_ = true;
  // The firmware starts the chip on its first turn.
  stopAt_ = sched_.now();
  handToFirmware();
}

void Board::powerCycle(Nanos offTime) {
  if (!powered_) {
    powerOn();
    return;
  }
  powerCycleRequested_ = true;
  pendingOffTime_ = offTime;
  stopAt_ = sched_.now() + offTime;
  handToFirmware();
}

void Board::powerCycleFromDevice(Nanos offTime) {
  pendingOffTime_ = offTime;
  chip_.beginUnwind();
  throw ChipReset{ResetCause::PowerOn};
}

void Board::runFor(Nanos duration) {
  if (!powered_) powerOn();
  stopAt_ = sched_.now() + duration;
  handToFirmware();
}

bool Board::runUntil(const std::function<bool()>& cond, Nanos timeout) { return runChecking(cond, timeout, false); }

bool Board::runUntilWoken(const std::function<bool()>& cond, Nanos timeout) { return runChecking(cond, timeout, true); }

bool Board::runChecking(const std::function<bool()>& cond, Nanos timeout, bool wakeable) {
  if (!powered_) powerOn();
  if (cond()) return true;
  stopAt_ = sched_.now() + timeout;
  until_ = &cond;
  untilHeld_ = false;
  wakeable_ = wakeable;
  woken_ = false;
  watchSteps();
  struct Leave {
    Board& board;
    ~Leave() {
      board.until_ = nullptr;
      board.wakeable_ = false;
      board.woken_ = false;
      board.watchSteps();
    }
  } leave{*this};
  handToFirmware();
  return untilHeld_ || cond();
}

void Board::wakeRun() {
  if (!wakeable_ || woken_) return;
  woken_ = true;
  watchSteps();
}

void Board::callOnChip(const std::function<void()>& fn) {
  if (emulated_) throw std::logic_error("callOnChip: the emulated chip runs its image, not the linked firmware");
  if (!powered_) powerOn();
  pendingCall_ = &fn;
  callRefused_ = false;
  stopAt_ = sched_.now();
  handToFirmware();
  if (callError_) std::rethrow_exception(std::exchange(callError_, nullptr));
  if (callRefused_) {
    throw std::logic_error("callOnChip: the firmware did not reach thread mode with interrupts enabled within " +
                           std::to_string(kCallWait / kMilli) + " ms");
  }
}

bool Board::atCallPoint() {
  if (chip_.unwinding()) return false;
  // In the built-in bootloader no firmware runs that a call could interrupt:
  // a call there (a bus access on the chip's side) runs where the core is.
  if (chip_.inBootloader()) return true;
  return !chip_.primask() && chip_.core().activeDepth() == 0;
}

void Board::runPendingCall() {
  const std::function<void()>* call = pendingCall_;
  pendingCall_ = nullptr;
  callWaiting_ = false;
  watchSteps();
  stopAt_ = kNever;
  chip_.runLimit = kNever;
  // Control goes back at the next time step, also when the call ends in a
  // reset that unwinds it.
  struct GiveBackControl {
    Board& board;
    ~GiveBackControl() {
      board.stopAt_ = board.sched_.now();
      board.chip_.runLimit = board.stopAt_;
    }
  } giveBack{*this};
  try {
    (*call)();
  } catch (const ChipReset&) {
    throw;
  } catch (const CoreJump&) {
    throw;
  } catch (const BoardShutdown&) {
    throw;
  } catch (const ctx::detail::forced_unwind&) {
    throw;
  } catch (...) {
    callError_ = std::current_exception();  // the caller gets it; the firmware goes on
  }
}

std::vector<std::string> Board::violations() {
  std::vector<std::string> all;
  const auto add = [&all](const std::vector<std::string>& lines) { all.insert(all.end(), lines.begin(), lines.end()); };
  for (const PlacedPart& p : parts_) add(p.part->violations());
  add(chip_.violations());
  if (emulated_) {
    for (const emu::CoreFault& f : emulated_->faults()) all.push_back("emulated core: " + f.text);
  }
  for (char p : {'A', 'B', 'C', 'D', 'F'}) add(chip_.port(p).conflicts());
  return all;
}

TempMonitor& Board::tempMonitor(uint8_t address8) {
  if (auto* t = dynamic_cast<TempMonitor*>(part(kSensorBus, address8))) return *t;
  throw std::out_of_range("no temperature monitor at that address");
}

PowerMonitor& Board::powerMonitor(uint8_t address8) {
  if (auto* p = dynamic_cast<PowerMonitor*>(part(kSensorBus, address8))) return *p;
  throw std::out_of_range("no power monitor at that address");
}

SensorDevice* Board::sensorDevice(uint8_t address8) { return dynamic_cast<SensorDevice*>(part(kSensorBus, address8)); }

BoardPart* Board::part(const std::string& bus, uint8_t address8) {
  if (address8 == kNoAddress) return nullptr;
  for (PlacedPart& p : parts_) {
    if (p.row.address8 == address8 && bus == p.row.bus) return p.part.get();
  }
  return nullptr;
}

BoardPart* Board::part(const std::string& role) {
  for (PlacedPart& p : parts_) {
    if (role == p.row.role) return p.part.get();
  }
  return nullptr;
}

I2cPinInterface& Board::eepromPins() { return *Need(eeprom_, "eeprom")->busInterface(); }
I2cPinInterface& Board::hotSwapPins() { return *Need(hotSwap_, "hotswap")->busInterface(); }

bool Board::pin(const std::string& name) {
  const PinId id = PinId::parse(name);
  return chip_.port(id.port).level(id.pin);
}

void Board::recordPin(const std::string& name) {
  const PinId id = PinId::parse(name);
  chip_.port(id.port).recordHistory(id.pin);
}

const std::vector<std::pair<Nanos, bool>>& Board::pinHistory(const std::string& name) {
  const PinId id = PinId::parse(name);
  return chip_.port(id.port).history(id.pin);
}

void Board::handToFirmware() {
  if (stopped_) std::rethrow_exception(stopped_);
  chip_.runLimit = stopAt_;
  contexts_->toFirmware();
  if (stopped_) std::rethrow_exception(stopped_);
}

void Board::yieldToCaller() { contexts_->toCaller(); }

// The chip calls onTimeStep at every step while a condition or a waiting
// call is checked, else only when time reaches runLimit (always stopAt_).
void Board::watchSteps() { chip_.watchEveryStep = (until_ != nullptr && (!wakeable_ || woken_)) || callWaiting_; }

void Board::onTimeStep() {
  // A call waits for thread mode with interrupts enabled, as code the
  // firmware's main line calls would run; refused after kCallWait.
  if (callWaiting_) {
    if (atCallPoint()) {
      runPendingCall();
      return;
    }
    if (sched_.now() < stopAt_) return;
    callWaiting_ = false;
    watchSteps();
    pendingCall_ = nullptr;
    callRefused_ = true;
  }
  bool stop = sched_.now() >= stopAt_;
  if (!stop && until_ != nullptr && (*until_)()) {
    untilHeld_ = true;
    stop = true;
  }
  if (!stop) return;
  yieldToCaller();
  chip_.runLimit = stopAt_;
  if (shutdown_) {
    chip_.beginUnwind();
    throw BoardShutdown{};
  }
  if (pendingCall_ != nullptr) {
    if (atCallPoint()) {
      runPendingCall();
      return;
    }
    callWaiting_ = true;
    watchSteps();
    stopAt_ = sched_.now() + kCallWait;
    chip_.runLimit = stopAt_;
    return;
  }
  if (powerCycleRequested_) {
    powerCycleRequested_ = false;
    chip_.beginUnwind();
    throw ChipReset{ResetCause::PowerOn};
  }
}

void Board::startChip(ResetCause cause, Nanos offTime) {
  // The parts of a bus that loses power with the board (the EEPROM's): a
  // transaction they were in ends there, and the lines' release at the
  // chip's reset is no STOP of their master's. (The hot-swap controller on
  // bus 0 stays powered and sees it.)
  if (cause == ResetCause::PowerOn) {
    for (Bus& b : buses_) {
      if (b.pins && b.row->offWithBoard) b.pins->busPowerOnReset();
    }
  }
  // Power off (or reset held) for a moment; devices' own events go on.
  sched_.runUntil(sched_.now() + (cause == ResetCause::PowerOn ? offTime : 0) + kResetHold);
  chip_.applyReset(cause);
  FirmwareLink::restoreGlobals();
  resets_.push_back({sched_.now(), cause});
  for (auto& l : resetListeners_) l(cause);
}

bool Board::firmwareInFlash() const {
  const FlashMemory& flash = chip_.flashMemory();
  return (flash.builtImage().empty() && firmwareWithoutBuiltImage_) || flash.holdsBuiltImage();
}

void Board::tellCore(const std::string& what) {
  for (auto& l : coreListeners_) l(what);
}

void Board::runFrom(uint32_t entry) {
  bool afterJump = false;
  for (;;) {
    try {
      if (entry == SystemMemory::kBootloaderEntry) {
        chip_.enterBootloader();
        tellCore("system bootloader");
        SystemBootloader bootloader(chip_);
        const uint32_t next = bootloader.run();
        chip_.jumpTo(next);
      }
      chip_.leaveBootloader();
      if (emulated_) {
        if (afterJump) {
          char text[64];
          std::snprintf(text, sizeof text, "firmware started at 0x%08X", entry);
          tellCore(text);
        }
        // After a reset the core loads its stack pointer from the table in flash.
        emulated_->run(entry, afterJump ? chip_.msp() : chip_.flashMemory().read(0));
      }
      const uint32_t firmwareEntry = chip_.flashMemory().read(4);  // reset vector of the image in flash
      if (firmwareInFlash() && (entry == firmwareEntry || chip_.flashMemory().builtImage().empty())) {
        if (afterJump) {
          char text[64];
          std::snprintf(text, sizeof text, "firmware started at 0x%08X", entry);
          tellCore(text);
          FirmwareLink::restoreGlobals();  // what the reset handler's data copy does on the chip
        }
        chip_.firmware().resetHandler();  // does not return
      }
      char text[96];
      std::snprintf(text, sizeof text, "no code the simulator runs at 0x%08X; the core stops", entry);
      tellCore(text);
      chip_.setPrimask(true);  // nothing of the firmware runs on a core that does not run it
      for (;;) chip_.waitForInterrupt();
    } catch (const CoreJump& jump) {
      chip_.endUnwind();
      entry = jump.address;
      afterJump = true;
    }
  }
}

void Board::firmwareMain() {
  ResetCause cause = ResetCause::PowerOn;
  Nanos offTime = 0;
  try {
    while (!shutdown_) {
      try {
        startChip(cause, offTime);
        // The core starts at the reset vector in flash, or with BOOT0 high
        // in the system memory's bootloader.
        runFrom(boot0_ ? SystemMemory::kBootloaderEntry : chip_.flashMemory().read(4));
      } catch (const ChipReset& reset) {
        cause = reset.cause;
        offTime = cause == ResetCause::PowerOn ? pendingOffTime_ : 0;
      }
    }
  } catch (const BoardShutdown&) {
  } catch (const ctx::detail::forced_unwind&) {
    throw;
  } catch (...) {
    // A model's failure ends the board's run: the caller gets it from
    // this run and from every later one.
    stopped_ = std::current_exception();
  }
}

}  // namespace sim
