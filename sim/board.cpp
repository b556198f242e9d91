#include "board.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cstdio>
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
  // ---- devices wired to the chip (one block each)
  terminal_ = std::make_unique<SerialTerminal>(sched_, chip_.usart1());
  host_ = std::make_unique<HostProcessor>(sched_, chip_.i2c1());
  host_->setRunner([this](const std::function<bool()>& done, Nanos timeout) { return runUntilWoken(done, timeout); });
  host_->setWaker([this] { wakeRun(); });
  // The host's reset lines and its side of the debug-state link.
  const PinId reset = PinFor("HOST_RESET"), state = PinFor("HOST_RESET_STATE");
  if (reset.port != state.port) throw std::logic_error("host reset lines on two ports");
  hostReset_ = std::make_unique<HostResetLines>(sched_, chip_.port(reset.port), reset.pin, state.pin);
  const PinId cs = PinFor("SPI_CS"), clk = PinFor("SPI_CLK"), mosi = PinFor("SPI_MOSI"), miso = PinFor("SPI_MISO");
  if (clk.port != mosi.port || clk.port != miso.port) throw std::logic_error("debug link lines on several ports");
  hostDebug_ = std::make_unique<HostDebugLink>(sched_, chip_.port(cs.port), cs.pin, chip_.port(clk.port), clk.pin,
                                               mosi.pin, miso.pin);
  hostDebug_->hostHeldInReset = [this] { return hostReset_->heldBySupervisor(); };
  // The store and the hot-swap controller on the bit-banged buses; both
  // outlive chip resets, and their bus interfaces restart with the power.
  const auto pinBus = [this](const char* scl, const char* sda, const char* name) {
    const BusPins p = BusPinsFor(scl, sda, name);
    return std::make_unique<PinI2cBus>(sched_, chip_.port(p.port), p.scl, p.sda, name);
  };
  bitBangBus0_ = pinBus("SCL0", "SDA0", "bit-banged bus 0");
  bitBangBus1_ = pinBus("SCL1", "SDA1", "bit-banged bus 1");
  eeprom_ = std::make_unique<Eeprom24c02>(sched_);
  eeprom_->onPowerLoss = [this] { powerCycleFromDevice(10 * kMilli); };
  eepromPins_ = &bitBangBus1_->attach(Eeprom24c02::kAddress8, *eeprom_, "EEPROM 0xA0");
  hotSwap_ = std::make_unique<HotSwapController>(sched_);
  hotSwap_->onPowerCycle = [this](Nanos offTime) { powerCycleFromDevice(offTime); };
  hotSwapPins_ = &bitBangBus0_->attach(HotSwapController::kAddress8, *hotSwap_, "hot-swap controller 0x88");
  addResetListener([this](ResetCause cause) {
    if (cause != ResetCause::PowerOn) return;
    bitBangBus1_->busPowerOnReset();
    bitBangBus0_->busPowerOnReset();
    host_->powerRestart();  // the whole board lost power, the host too
    hostReset_->powerRestart();
  });
  // The I2C peripherals reach their buses through the pins the board routes
  // them to, in alternate function 1.
  const auto routeI2c = [this](I2c& i2c, const char* scl, const char* sda) {
    const BusPins p = BusPinsFor(scl, sda, i2c.name());
    i2c.setPinCheck(chip_.pinsInAlternateFunction(p.port, p.scl, p.sda, 1));
  };
  routeI2c(chip_.i2c1(), "I2C1_SCL", "I2C1_SDA");
  routeI2c(chip_.i2c2(), "I2C2_SCL", "I2C2_SDA");
  const PinId pulse = PinFor("PULSE_1HZ");
  rtc_ = std::make_unique<RealTimeClock>(sched_, chip_.port(pulse.port), pulse.pin);
  chip_.i2c1().bus().attach(RealTimeClock::kAddress8, *rtc_);
  // The sensor bus: monitors, fan controller and power monitors; they keep
  // their settings through chip resets and lose them with the power.
  I2cBus& sensorBus = chip_.i2c2().bus();
  tempMonitors_[0] = std::make_unique<TempMonitor>(sched_, 0x9A, 0x18);
  tempMonitors_[1] = std::make_unique<TempMonitor>(sched_, 0x9C, 0x1F);
  fan_ = std::make_unique<FanController>(sched_);
  const uint8_t powerAddresses[3] = {0x80, 0x82, 0x88};
  for (int i = 0; i < 3; ++i) powerMonitors_[i] = std::make_unique<PowerMonitor>(sched_, powerAddresses[i]);
  const auto attachSensor = [&sensorBus](uint8_t address8, SensorDevice& part) {
    sensorBus.attach(address8, part);
    part.setBus(sensorBus);
  };
  attachSensor(0x9A, *tempMonitors_[0]);
  attachSensor(0x9C, *tempMonitors_[1]);
  attachSensor(FanController::kAddress8, *fan_);
  for (int i = 0; i < 3; ++i) attachSensor(powerAddresses[i], *powerMonitors_[i]);
  addResetListener([this](ResetCause cause) {
    if (cause != ResetCause::PowerOn) return;
    for (uint8_t a : {0x9A, 0x9C, 0x98, 0x80, 0x82, 0x88}) sensorDevice(a)->powerOnReset();
  });
  // The RGB LED on TIM2's channels 2-4, reached in alternate function 2.
  const PinId red = PinFor("RGB_RED"), green = PinFor("RGB_GREEN"), blue = PinFor("RGB_BLUE");
  chip_.tim2().connectOutput(2, chip_.port(red.port), red.pin, 2);
  chip_.tim2().connectOutput(3, chip_.port(green.port), green.pin, 2);
  chip_.tim2().connectOutput(4, chip_.port(blue.port), blue.pin, 2);
  rgbLed_ = std::make_unique<RgbLed>(sched_, chip_.port(red.port), red.pin, chip_.port(green.port), green.pin,
                                     chip_.port(blue.port), blue.pin);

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
  add(eepromPins_->violations());
  add(eeprom_->violations());
  add(hotSwapPins_->violations());
  add(hostDebug_->violations());
  for (uint8_t a : {0x9A, 0x9C, 0x98, 0x80, 0x82, 0x88}) add(sensorDevice(a)->violations());
  add(chip_.violations());
  if (emulated_) {
    for (const emu::CoreFault& f : emulated_->faults()) all.push_back("emulated core: " + f.text);
  }
  for (char p : {'A', 'B', 'C', 'D', 'F'}) add(chip_.port(p).conflicts());
  return all;
}

TempMonitor& Board::tempMonitor(uint8_t address8) {
  if (address8 == 0x9A) return *tempMonitors_[0];
  if (address8 == 0x9C) return *tempMonitors_[1];
  throw std::out_of_range("no temperature monitor at that address");
}

PowerMonitor& Board::powerMonitor(uint8_t address8) {
  const uint8_t addresses[3] = {0x80, 0x82, 0x88};
  for (int i = 0; i < 3; ++i) {
    if (addresses[i] == address8) return *powerMonitors_[i];
  }
  throw std::out_of_range("no power monitor at that address");
}

SensorDevice* Board::sensorDevice(uint8_t address8) {
  switch (address8) {
    case 0x9A: return tempMonitors_[0].get();
    case 0x9C: return tempMonitors_[1].get();
    case FanController::kAddress8: return fan_.get();
    case 0x80: return powerMonitors_[0].get();
    case 0x82: return powerMonitors_[1].get();
    case 0x88: return powerMonitors_[2].get();
    default: return nullptr;
  }
}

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
  // The EEPROM loses power with the board: a transaction it was in ends
  // there, and the lines' release at the chip's reset is no STOP of its
  // master's. (The hot-swap controller on bus 0 stays powered and sees it.)
  if (cause == ResetCause::PowerOn) bitBangBus1_->busPowerOnReset();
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
