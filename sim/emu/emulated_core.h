// The chip image on an emulated Cortex-M0: libunicorn executes the image's
// Thumb code from the flash model's contents and an 8 KB RAM of its own;
// every peripheral and core-peripheral access goes through Chip::busRead /
// busWrite to the same register models the host build uses. What unicorn
// leaves to its user is done here, as core_peripherals models it: exception
// entry (vector fetch, the eight-word frame, EXC_RETURN in LR), return
// through the EXC_RETURN page, tail-chaining, priorities and PRIMASK, WFI
// jumping to the next event, faults as a HardFault with the address and the
// instruction, lock-up. Virtual time advances by each instruction's cycles
// (m0_cycles) at the current HCLK.
//
// The core runs on the board's firmware thread in place of the linked
// firmware: what the models and the board throw there (ChipReset,
// BoardShutdown, CoreJump) is caught inside unicorn's callbacks, the
// emulation stopped, and thrown again once uc_emu_start has returned, so no
// C++ exception crosses unicorn's C frames.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/chip_image.h"
#include "mcu/chip.h"

struct uc_struct;

namespace sim::emu {

// A fault the core took (or a lock-up), as reported on stderr.
struct CoreFault {
  Nanos time = 0;
  std::string text;  // "HardFault: unaligned read at 0x20000001, instruction 0x6825 at 0x08000016 (Name)"
};

// What one call (EmulatedCore::call) did.
struct CallResult {
  uint32_t r0 = 0;            // the function's result
  uint64_t cycles = 0;        // core cycles of its instructions, at the flash wait states in force
  uint64_t cyclesNoWait = 0;  // the same at zero wait states
};

// Cycle figures gathered while the core runs (since the last clearStats).
// The runs of each handler and pass and the load per second grow by
// thousands a board second: they are kept only while recordRuns is on (the
// cycle report, a test that reads them); the totals always.
struct CoreStats {
  uint64_t cycles = 0;  // core cycles executed (sleep excluded), counted from the start
  Nanos activeNs = 0;   // board time those cycles took
  Nanos sleepNs = 0;    // board time asleep in WFI
  // Per exception number: the cycles of each run of its handler, entry to
  // return (nested handlers included).
  std::map<int, std::vector<uint32_t>> handlerCycles;
  std::vector<uint32_t> mainLoopPasses;     // cycles from one pass's start to the next (handlers included)
  uint32_t longestMaskedCycles = 0;         // longest PRIMASK-set stretch
  uint32_t longestMaskedAt = 0;             // where it began
  std::vector<uint64_t> activeNsPerSecond;  // core busy time in each board second
};

class EmulatedCore {
 public:
  EmulatedCore(Chip& chip, ChipImage image);
  ~EmulatedCore();
  EmulatedCore(const EmulatedCore&) = delete;
  EmulatedCore& operator=(const EmulatedCore&) = delete;

  const ChipImage& image() const { return image_; }

  // Runs the code from `entry` (a Thumb address) with the main stack
  // pointer `sp` until the chip resets or the code leaves for code the core
  // does not run (the built-in bootloader): never returns, throws ChipReset,
  // BoardShutdown or CoreJump as the models and the board do.
  [[noreturn]] void run(uint32_t entry, uint32_t sp);
  // A chip reset is about to start the core: at power-on the RAM holds the
  // stack paint pattern (a reset of the core alone keeps the RAM).
  void chipReset(ResetCause cause);

  // ---- the emulated RAM (8 KB at 0x20000000)
  static constexpr uint32_t kRamBase = 0x20000000u;
  static constexpr uint32_t kRamSize = 8u * 1024u;
  static constexpr uint8_t kPaint = 0xC5;
  bool readRam(uint32_t address, void* out, size_t length) const;
  // Writes the emulated RAM (as a debugger does, while the core is stopped:
  // from a probe or between runs); false outside RAM.
  bool writeRam(uint32_t address, const void* data, size_t length);
  // A firmware variable by its symbol in the image; throws std::out_of_range
  // when the image has no such symbol in RAM.
  template <typename T>
  T global(const std::string& name) const {
    T value{};
    if (!readRam(globalAddress(name, sizeof(T)), &value, sizeof(T))) throw std::out_of_range(name);
    return value;
  }
  uint32_t globalAddress(const std::string& name, size_t size) const;

  // ---- stack: the paint's lowest overwritten byte below the initial stack
  // pointer (0 when nothing ran); the static data's end from the image.
  uint32_t stackHighWater() const;
  uint32_t staticEnd() const { return staticEnd_; }

  const std::vector<CoreFault>& faults() const { return faults_; }
  const CoreStats& stats() const { return stats_; }
  void clearStats();
  // Keep every handler run, main-loop pass and board second's load in
  // stats() from now on (off: a core that runs for days keeps no lists).
  void recordRuns(bool on) { recordRuns_ = on; }

  // For the interrupt sweep: before the instruction at `address` runs (the
  // n-th time, counting from 1), call `fn` (it may raise an interrupt
  // request; the core takes it before that instruction). One probe at a
  // time. Probes work only on a core whose probes were enabled before it
  // first ran (a look at every instruction: several times slower).
  void enableProbes();
  void setProbe(uint32_t address, uint32_t occurrence, std::function<void()> fn);
  uint64_t instructionsExecuted() const { return instructions_; }
  // A delay loop (SUBS Rn, #1; BNE back to the SUBS) is run at once, its
  // turns but the last charged together, unless switched off here (the
  // same cycles, instructions and interrupts either way; off, or with
  // probes, the engine runs every turn).
  void setDelayLoopsAtOnce(bool on) { delayLoopsAtOnce_ = on; }
  // Core cycles executed so far, those not yet turned into board time
  // included (in a probe, the board's clock lags them).
  uint64_t cyclesExecuted() const { return stats_.cycles + pending_; }

  // ---- calls, for the handler bench and the tests that run the image's
  // own functions: the function at `address` (its Thumb bit may be set)
  // with up to four arguments in r0-r3, the stack pointer `sp` and LR at a
  // return address outside memory, on the RAM as it stands. The core takes
  // no exception (whoever measures a handler adds its entry and return, and
  // takes the exceptions the models raise); the board's time goes on by the
  // cycles, as in a run. Throws std::runtime_error on a fault and when the
  // function has not returned after `maxInstructions`, and what the models
  // throw.
  CallResult call(uint32_t address, const std::vector<uint32_t>& args, uint32_t sp, uint64_t maxInstructions);

  // A stretch of the main line that calls other code (a masked region
  // spanning several calls), as it runs: from the instruction at `from` to
  // the one at `to`, both included, in thread mode (handlers that run
  // meanwhile are left out). Each run of the region, from the next time
  // `from` runs, is traced; `regionTrace` holds the addresses of the last
  // complete run in the order executed. A region probe calls `fn` before the
  // `step`-th instruction (from 0) of the region's next run, as setProbe
  // does; the instruction then runs and is traced as usual. Needs probes
  // enabled; one region and one region probe at a time. A run longer than a
  // million instructions, or cut by a reset, is dropped.
  void traceRegion(uint32_t from, uint32_t to);
  const std::vector<uint32_t>& regionTrace() const { return region_.last; }
  uint32_t regionRuns() const { return region_.runs; }
  void setRegionProbe(size_t step, std::function<void()> fn);

  // ---- called from unicorn's callbacks only (emulated_core.cpp)
  void block(uint32_t address, uint32_t size);
  void probeHit(uint32_t address);
  bool badMemory(bool fetch, bool write, bool prot, uint32_t address, int size);
  void interrupt(uint32_t number);
  uint32_t mmioRead(uint32_t address, unsigned size);
  void mmioWrite(uint32_t address, unsigned size, uint32_t value);
  uint32_t stackPageRead(uint32_t offset, unsigned size) const;
  void stackPageWrite(uint32_t offset, unsigned size, uint32_t value);

 private:
  enum class Stop { None, Budget, Fault, Thrown };
  struct Frame {
    int exception;
    uint32_t excReturn;
    uint64_t entryCycles;
    Nanos entryTime;
    bool reported;  // as a handler that does not return
  };

  Chip& chip_;
  ChipImage image_;
  uc_struct* uc_ = nullptr;
  std::vector<std::pair<EmulatedCore*, uint32_t>*> regions_;  // callback data: core, base
  alignas(8) uint8_t ram_[kRamSize];
  uint32_t staticEnd_ = kRamBase;
  uint32_t stackTop_ = kRamBase + kRamSize;
  uint32_t mainLoopEntry_ = 0;

  // run state
  uint32_t pc_ = 0;
  bool primask_ = false;
  std::vector<Frame> frames_;
  Stop stop_ = Stop::None;
  std::exception_ptr thrown_;
  bool checkIrq_ = true;
  uint64_t pending_ = 0;  // cycles executed, not yet turned into time
  uint64_t budget_ = 1;   // cycles until the next event or the run limit
  unsigned waitStates_ = 0;
  // Straight-line code as unicorn runs it, decoded once: its cycles, its
  // last instruction (whose cost depends on the branch it takes), where it
  // sets or clears PRIMASK. The block last entered is charged when the next
  // one starts.
  struct Block {
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t body = 0;  // cycles of all but the last instruction
    uint32_t lastAddr = 0;
    uint16_t lastHw1 = 0, lastHw2 = 0;
    uint32_t next = 0;  // the address after the last instruction (no branch taken)
    // The whole block's cycles, its last instruction's branch taken or not,
    // at the block's wait states and at zero wait states (for calls).
    uint32_t taken = 0, notTaken = 0, taken0 = 0, notTaken0 = 0;
    uint32_t instructions = 0;
    bool wfi = false;                                      // ends in WFI
    unsigned waitStates = 0;                               // flash wait states of its fetches and constants (0 in RAM)
    uint32_t bodyNoWait = 0;                               // body at zero wait states (for calls)
    std::vector<std::pair<uint32_t, uint8_t>> maskEvents;  // cycles into the block; 1 CPSID, 0 CPSIE, 2 MSR
    // A delay loop, SUBS Rn, #1 then BNE back to its own start: the
    // register counted down (-1: not such a loop).
    int8_t countdown = -1;
    // The block that followed this one last time, by the way it left (its
    // last branch taken or not): the next block is nearly always the same,
    // and found there without a look-up.
    Block* takenNext = nullptr;
    Block* fallNext = nullptr;
  };
  std::deque<Block> blockList_;  // stable references
  std::vector<int32_t> flashBlocks_;
  std::unordered_map<uint64_t, int32_t> otherBlocks_;
  void clearBlocks();
  Block* prevBlock_ = nullptr;
  bool blocksStale_ = false;
  Block& blockAt(uint32_t address, uint32_t size);
  uint32_t cyclesUpTo(const Block& b, uint32_t address) const;
  unsigned waitStatesAt(uint32_t address) const;
  // Charges `times` runs of the block, its last branch taken or not.
  void chargeBlock(const Block& b, bool lastTaken, uint64_t times = 1) {
    const uint32_t cycles = lastTaken ? b.taken : b.notTaken;
    if (calling_ || !b.maskEvents.empty()) chargeCallAndMask(b, lastTaken, times);
    pending_ += cycles * times;
    instructions_ += b.instructions * times;
  }
  void chargeCallAndMask(const Block& b, bool lastTaken, uint64_t times);
  bool runCountdown(const Block& b);
  // fault details from the memory and interrupt hooks
  std::string faultText_;
  uint32_t faultAddress_ = 0;
  uint32_t faultPc_ = 0;
  bool faultIsFetch_ = false;
  int interrupt_ = -1;

  // calls
  bool calling_ = false;
  uint64_t callCycles_ = 0, noWaitCycles_ = 0;

  // measurement
  CoreStats stats_;
  bool recordRuns_ = false;
  uint64_t instructions_ = 0;
  uint64_t passStart_ = 0;
  uint64_t handlerTotal_ = 0;  // cycles in outermost handler runs, entry to return
  uint64_t maskedSince_ = 0;
  uint32_t maskedAt_ = 0;
  std::vector<CoreFault> faults_;
  uint32_t probeAddress_ = 0;
  uint32_t probeCountdown_ = 0;
  std::function<void()> probe_;
  bool probesEnabled_ = false;
  bool delayLoopsAtOnce_ = true;
  struct Region {
    uint32_t from = 0, to = 0;
    bool armed = false;
    bool inside = false;  // between `from` and `to` in this run
    std::vector<uint32_t> current, last;
    uint32_t runs = 0;
    size_t probeStep = 0;
    std::function<void()> probe;
  } region_;
  void regionHit(uint32_t address);
  void fireProbe(uint32_t address, const std::function<void()>& fn);

  // A fresh engine; `stackPageAsIo`: the stack's page (the top page of RAM
  // when the static data ends below it) mapped as I/O that reads and writes
  // the RAM, not as RAM (see openEngine).
  void openEngine(bool stackPageAsIo);
  uint32_t stackPage_ = 0;  // the RAM page mapped as I/O (0: none)
  bool runFromStackPage(uint32_t target);
  void closeEngine();
  void renewEngine();  // a fresh engine, the registers carried over
  Nanos nextRenewal_ = 0;
  void mapMmio(uint32_t base, uint32_t size);
  uint32_t reg(int id) const;
  void setReg(int id, uint32_t value);
  uint16_t halfwordAt(uint32_t address) const;
  const uint8_t* hostPointer(uint32_t address, uint32_t length) const;
  bool inRam(uint32_t address, uint32_t length) const {
    return address >= kRamBase && length <= kRamSize && address - kRamBase <= kRamSize - length;
  }
  uint32_t ramWord(uint32_t address) const;
  void setRamWord(uint32_t address, uint32_t value);

  void flush();
  void computeBudget();
  bool interruptWaiting() const;
  void primaskChanged(bool masked, uint64_t now, uint32_t where);
  void takePendingExceptions();
  void enterException(int exception, uint32_t returnAddress, bool tailChain);
  void exceptionReturn(uint32_t excReturn);
  void hardFault(const std::string& what, uint32_t pc);
  void record(const std::string& text);
  void check();
  bool stackReported_ = false;
  [[noreturn]] void lockUp(const std::string& why);
  std::string describeInstruction(uint32_t pc) const;
  uint32_t dataAddressOf(uint32_t pc) const;
  uint32_t locateAccess(uint32_t blockStart, uint32_t address) const;

  void stopEmulation(Stop why);
};

}  // namespace sim::emu
