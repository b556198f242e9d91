#include "emu/emulated_core.h"

#include <algorithm>
#include <cstdio>

#include "emu/m0_cycles.h"
#include "emu/unicorn_library.h"
#include "mcu/core_peripherals.h"
#include "mcu/flash_interface.h"
#include "mcu/flash_memory.h"

namespace sim::emu {

namespace {

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint32_t kFlashSize = 64u * 1024u;
// EXC_RETURN values of the Cortex-M0: back to handler mode, back to thread
// mode on the main stack. A branch into their page is the return: the page
// is mapped as code that never runs (the block hook stops the core at its
// start) and that no load or store reaches, so that unicorn translates its
// block once rather than failing on a fetch at every return.
constexpr uint32_t kReturnToHandler = 0xFFFFFFF1u;
constexpr uint32_t kReturnToThread = 0xFFFFFFF9u;
constexpr uint32_t kReturnPage = 0xFFFFF000u;
// Where a call returns to: in the same page, no EXC_RETURN value.
constexpr uint32_t kCallReturn = 0xFFFFF000u;
constexpr uint32_t kReturnPageSize = 0x1000u;
// Code outside flash and RAM that the core hands over to (the built-in
// bootloader in system memory).
constexpr uint32_t kSystemMemoryStart = 0x1FFFE000u, kSystemMemoryEnd = 0x20000000u;
constexpr int kHardFault = 3;
constexpr int kSvCall = 11;
constexpr size_t kFaultRecords = 100;
// Unicorn takes the room of translated code it throws away back only when
// its code buffer (1 GB) is full. Code run from RAM (the tick handler)
// shares its page with variables stored to all the time, so its code is
// translated again and again, each time into fresh memory of that buffer
// (some 190 KB a board second). A fresh engine every few board seconds
// gives the buffer back.
constexpr Nanos kEngineRenewal = 5 * kSecond;
// A handler running this long has not returned: an endless loop.
constexpr Nanos kHandlerLimit = 1000 * kMilli;
constexpr uint32_t kXpsrThumb = 1u << 24, kXpsrRealigned = 1u << 9;
constexpr size_t kRegionLimit = 1000000;  // instructions in one traced run of a region
// Unicorn's page of RAM (the Cortex-M0's 1 KB).
constexpr uint32_t kRamPage = 0x400u;

EmulatedCore* Self(void* p) { return static_cast<EmulatedCore*>(p); }

// The return page's contents: B . throughout.
struct ReturnPage {
  alignas(4096) uint16_t code[kReturnPageSize / 2];
  ReturnPage() {
    for (uint16_t& hw : code) hw = 0xE7FEu;
  }
};
uint16_t* ReturnPageCode() {
  static ReturnPage page;
  return page.code;
}

// Drops the code translated from [begin, end); the control call reads both
// bounds as 64-bit arguments.
void RemoveTranslations(uc_engine* uc, uint64_t begin, uint64_t end) {
  Unicorn().ctl(uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), begin, end);
}

void OnBlock(uc_engine*, uint64_t address, uint32_t size, void* self) {
  Self(self)->block(static_cast<uint32_t>(address), size);
}

void OnProbe(uc_engine*, uint64_t address, uint32_t, void* self) {
  Self(self)->probeHit(static_cast<uint32_t>(address));
}

bool OnBadMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  const bool prot = type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT;
  return Self(self)->badMemory(fetch, write, prot, static_cast<uint32_t>(address), size);
}

void OnInterrupt(uc_engine*, uint32_t number, void* self) { Self(self)->interrupt(number); }

uint64_t OnStackPageRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
  return Self(self)->stackPageRead(static_cast<uint32_t>(offset), size);
}

void OnStackPageWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
  Self(self)->stackPageWrite(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

uint64_t OnMmioRead(uc_engine*, uint64_t offset, unsigned size, void* region) {
  auto* r = static_cast<std::pair<EmulatedCore*, uint32_t>*>(region);
  return r->first->mmioRead(r->second + static_cast<uint32_t>(offset), size);
}

void OnMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* region) {
  auto* r = static_cast<std::pair<EmulatedCore*, uint32_t>*>(region);
  r->first->mmioWrite(r->second + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

const char* ExceptionName(int n) {
  switch (n) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: return "IRQ";
  }
}

// The chip runs with an emulated core for as long as this lives.
struct EmulatedMode {
  Chip& chip;
  explicit EmulatedMode(Chip& c) : chip(c) { chip.setEmulatedCore(true); }
  ~EmulatedMode() { chip.setEmulatedCore(false); }
};

}  // namespace

EmulatedCore::EmulatedCore(Chip& chip, ChipImage image) : chip_(chip), image_(std::move(image)) {
  std::memset(ram_, kPaint, sizeof ram_);
  if (const ImageSymbol* s = image_.symbol("__bss_end")) staticEnd_ = s->address;
  if (const ImageSymbol* s = image_.symbol("_Z12MainLoopPassv")) mainLoopEntry_ = s->address;
  if (const ImageSymbol* s = image_.symbol("MainLoopPass")) mainLoopEntry_ = s->address;
  if (image_.flash().size() >= 4) {
    std::memcpy(&stackTop_, image_.flash().data(), 4);
    if (!inRam(stackTop_ - 4, 4)) stackTop_ = kRamBase + kRamSize;
  }
}

EmulatedCore::~EmulatedCore() { closeEngine(); }

void EmulatedCore::chipReset(ResetCause cause) {
  if (cause == ResetCause::PowerOn) std::memset(ram_, kPaint, sizeof ram_);
}

void EmulatedCore::closeEngine() {
  if (uc_ != nullptr) {
    // Stores into a page of RAM that holds translated code (code run from
    // RAM, with variables beside it) make unicorn keep a bitmap of that
    // page's code, which uc_close does not free. Dropping the translated
    // code of RAM frees it (the page has no code left); a flush of all
    // translated code would too, but costs some 300 ms at every close.
    RemoveTranslations(uc_, kRamBase, kRamBase + kRamSize);
    Unicorn().close(uc_);
  }
  uc_ = nullptr;
  for (auto* r : regions_) delete r;
  regions_.clear();
}

void EmulatedCore::renewEngine() {
  // Between two runs of the engine, at an instruction boundary: the core's
  // registers are all the state there is (exceptions are the core's own,
  // the engine stays in thread mode).
  static const int kKept[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3, UC_ARM_REG_R4,
                              UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,     UC_ARM_REG_R8, UC_ARM_REG_R9,
                              UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,    UC_ARM_REG_SP, UC_ARM_REG_LR,
                              UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};
  uint32_t values[sizeof kKept / sizeof kKept[0]];
  for (size_t i = 0; i < sizeof kKept / sizeof kKept[0]; ++i) values[i] = reg(kKept[i]);
  openEngine(stackPage_ != 0);
  for (size_t i = 0; i < sizeof kKept / sizeof kKept[0]; ++i) setReg(kKept[i], values[i]);
}

void EmulatedCore::mapMmio(uint32_t base, uint32_t size) {
  auto* region = new std::pair<EmulatedCore*, uint32_t>(this, base);
  regions_.push_back(region);
  Unicorn().mmioMap(uc_, base, size, OnMmioRead, region, OnMmioWrite, region);
}

void EmulatedCore::openEngine(bool stackPageAsIo) {
  closeEngine();
  // A fresh engine at every start: no translated code of an older flash survives.
  if (Unicorn().open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) {
    std::fprintf(stderr, "emulated core: unicorn does not open\n");
    std::abort();
  }
  Unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_CORTEX_M0);
  // No exit address: uc_emu_start would otherwise flush translated code at
  // its `until` address on every call. Runs end by uc_emu_stop only.
  Unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_UC_USE_EXITS, 1), 1);
  auto* flash = const_cast<uint8_t*>(chip_.flashMemory().contents().data());
  Unicorn().memMapPtr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash);
  Unicorn().memMapPtr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash);  // boot alias: main flash
  // Unicorn (2.0.1) takes every store into RAM through its slow path: it
  // keeps no record of which pages hold translated code, so each store
  // builds and frees a tree of page locks to look for code to drop there
  // (some 1,300 host instructions; a load is some 13). A page mapped as
  // I/O costs some 460 for either. The stack's page, where pushes and pops
  // come in pairs, is cheaper so: its callbacks read and write the RAM.
  // Unicorn runs no code from I/O; code run there (runFromStackPage) turns
  // the page back into RAM.
  stackPage_ = (stackTop_ - 1u) & ~(kRamPage - 1u);
  if (!stackPageAsIo || stackPage_ < staticEnd_ || !inRam(stackPage_, kRamPage)) stackPage_ = 0;
  if (stackPage_ == 0) {
    Unicorn().memMapPtr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_);
  } else {
    const uint32_t below = stackPage_ - kRamBase, above = kRamSize - below - kRamPage;
    if (below != 0) Unicorn().memMapPtr(uc_, kRamBase, below, UC_PROT_ALL, ram_);
    Unicorn().mmioMap(uc_, stackPage_, kRamPage, OnStackPageRead, this, OnStackPageWrite, this);
    if (above != 0) Unicorn().memMapPtr(uc_, stackPage_ + kRamPage, above, UC_PROT_ALL, ram_ + below + kRamPage);
  }
  Unicorn().memMapPtr(uc_, kReturnPage, kReturnPageSize, UC_PROT_EXEC, ReturnPageCode());
  mapMmio(kSystemMemoryStart, kSystemMemoryEnd - kSystemMemoryStart);
  mapMmio(0x40000000u, 0x8000u);  // APB1
  mapMmio(0x40010000u, 0x8000u);  // APB2
  mapMmio(0x40020000u, 0x4000u);  // AHB1 (RCC, flash interface, CRC)
  mapMmio(0x48000000u, 0x2000u);  // AHB2: GPIO ports
  mapMmio(0xE000E000u, 0x1000u);  // system control space: SysTick, NVIC, SCB
  uc_hook h;
  Unicorn().hookAdd(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), this, 1, 0);
  clearBlocks();
  prevBlock_ = nullptr;
  blocksStale_ = false;
  // Probes need a look at every instruction: only where asked for (slower).
  if (probesEnabled_) Unicorn().hookAdd(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnProbe), this, 1, 0);
  Unicorn().hookAdd(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnBadMemory), this, 1, 0);
  Unicorn().hookAdd(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), this, 1, 0);
}

uint32_t EmulatedCore::reg(int id) const {
  uint32_t v = 0;
  Unicorn().regRead(uc_, id, &v);
  return v;
}

void EmulatedCore::setReg(int id, uint32_t value) { Unicorn().regWrite(uc_, id, &value); }

uint32_t EmulatedCore::stackPageRead(uint32_t offset, unsigned size) const {
  uint32_t v = 0;
  std::memcpy(&v, ram_ + (stackPage_ - kRamBase) + offset, std::min<unsigned>(size, 4));
  return v;
}

void EmulatedCore::stackPageWrite(uint32_t offset, unsigned size, uint32_t value) {
  std::memcpy(ram_ + (stackPage_ - kRamBase) + offset, &value, std::min<unsigned>(size, 4));
}

// A fetch from the stack's page, mapped as I/O: the page becomes RAM (its
// contents are the RAM's already) and the core runs on. False when the
// fetch was from elsewhere.
bool EmulatedCore::runFromStackPage(uint32_t target) {
  if (stackPage_ == 0 || target - stackPage_ >= kRamPage) return false;
  Unicorn().memUnmap(uc_, stackPage_, kRamPage);
  Unicorn().memMapPtr(uc_, stackPage_, kRamPage, UC_PROT_ALL, ram_ + (stackPage_ - kRamBase));
  stackPage_ = 0;
  return true;
}

const uint8_t* EmulatedCore::hostPointer(uint32_t address, uint32_t length) const {
  const uint8_t* flash = chip_.flashMemory().contents().data();
  if (address < kFlashSize && length <= kFlashSize - address) return flash + address;
  if (address >= kFlashBase && address - kFlashBase < kFlashSize && length <= kFlashSize - (address - kFlashBase)) {
    return flash + (address - kFlashBase);
  }
  if (inRam(address, length)) return ram_ + (address - kRamBase);
  return nullptr;
}

uint16_t EmulatedCore::halfwordAt(uint32_t address) const {
  const uint8_t* p = hostPointer(address, 2);
  if (p == nullptr) return 0;
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t EmulatedCore::ramWord(uint32_t address) const {
  uint32_t v;
  std::memcpy(&v, ram_ + (address - kRamBase), 4);
  return v;
}

void EmulatedCore::setRamWord(uint32_t address, uint32_t value) { std::memcpy(ram_ + (address - kRamBase), &value, 4); }

bool EmulatedCore::readRam(uint32_t address, void* out, size_t length) const {
  if (length > kRamSize || !inRam(address, static_cast<uint32_t>(length))) return false;
  std::memcpy(out, ram_ + (address - kRamBase), length);
  return true;
}

bool EmulatedCore::writeRam(uint32_t address, const void* data, size_t length) {
  if (length > kRamSize || !inRam(address, static_cast<uint32_t>(length))) return false;
  std::memcpy(ram_ + (address - kRamBase), data, length);
  // Translated code from this RAM would no longer match it.
  if (uc_ != nullptr) RemoveTranslations(uc_, address, address + length);
  return true;
}

uint32_t EmulatedCore::globalAddress(const std::string& name, size_t size) const {
  const ImageSymbol* s = image_.symbol(name);
  if (s == nullptr || s->function || !inRam(s->address, static_cast<uint32_t>(size))) {
    throw std::out_of_range("no firmware variable " + name + " in RAM of " + image_.path());
  }
  return s->address;
}

uint32_t EmulatedCore::stackHighWater() const {
  const uint32_t low = std::max(staticEnd_, kRamBase);
  for (uint32_t a = low; a < stackTop_; ++a) {
    if (ram_[a - kRamBase] != kPaint) return stackTop_ - a;
  }
  return 0;
}

void EmulatedCore::clearStats() {
  const uint64_t cycles = stats_.cycles;
  stats_ = CoreStats{};
  stats_.cycles = cycles;  // the running count goes on (frames and passes refer to it)
  passStart_ = 0;
}

void EmulatedCore::enableProbes() { probesEnabled_ = true; }

void EmulatedCore::setProbe(uint32_t address, uint32_t occurrence, std::function<void()> fn) {
  probeAddress_ = address & ~1u;
  probeCountdown_ = occurrence;
  probe_ = std::move(fn);
}

// ---- time

void EmulatedCore::flush() {
  if (pending_ == 0) return;
  const uint64_t cycles = pending_;
  pending_ = 0;
  stats_.cycles += cycles;
  const Nanos before = chip_.now();
  chip_.spendCycles(static_cast<uint32_t>(cycles));  // may run the board's events and throw
  const Nanos spent = chip_.now() - before;
  stats_.activeNs += spent;
  if (recordRuns_) {
    const size_t second = static_cast<size_t>(chip_.now() / kSecond);
    if (stats_.activeNsPerSecond.size() <= second) stats_.activeNsPerSecond.resize(second + 1, 0);
    stats_.activeNsPerSecond[second] += spent;
  }
  checkIrq_ = true;
}

void EmulatedCore::computeBudget() {
  const Nanos now = chip_.now();
  const Nanos target = std::min(chip_.scheduler().nextTime(), chip_.runLimit);
  const uint64_t hz = chip_.hclkHz();
  if (target <= now || hz == 0) {
    budget_ = 1;
    return;
  }
  const Nanos ns = std::min<Nanos>(target - now, kSecond);
  budget_ = std::max<uint64_t>(1, (ns * hz + kSecond - 1) / kSecond);
}

bool EmulatedCore::interruptWaiting() const { return !primask_ && chip_.core().nextToTake() != 0; }

void EmulatedCore::primaskChanged(bool masked, uint64_t now, uint32_t where) {
  if (masked == primask_) return;
  primask_ = masked;
  if (masked) {
    maskedSince_ = now;
    maskedAt_ = where;
  } else {
    const uint64_t length = now - maskedSince_;
    if (length > stats_.longestMaskedCycles) {
      stats_.longestMaskedCycles = static_cast<uint32_t>(length);
      stats_.longestMaskedAt = maskedAt_;
    }
    checkIrq_ = true;
  }
}

// ---- the block hook: one call before each run of straight-line code

namespace {
bool LiteralLoad(uint16_t hw) { return (hw & 0xF800u) == 0x4800u; }  // LDR Rt, [PC, #imm]: a word from flash
bool MsrPrimask(uint16_t hw1, uint16_t hw2) { return (hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFFu) == 0x10u; }
}  // namespace

EmulatedCore::Block& EmulatedCore::blockAt(uint32_t address, uint32_t size) {
  // Code in main flash: one slot per half-word; elsewhere (RAM, the alias) a map.
  const uint32_t slot = address - kFlashBase;
  const bool inFlash = slot < kFlashSize;
  if (inFlash) {
    const int32_t i = flashBlocks_[slot / 2];
    if (i >= 0 && blockList_[i].size == size) return blockList_[i];
  } else {
    const uint64_t key = (static_cast<uint64_t>(address) << 32) | size;
    auto it = otherBlocks_.find(key);
    if (it != otherBlocks_.end()) return blockList_[it->second];
  }
  Block b;
  b.size = size;
  b.start = address;
  b.waitStates = waitStatesAt(address);
  uint32_t a = address;
  const uint32_t end = address + (size != 0 ? size : 2u);
  while (a < end) {
    const uint16_t hw1 = halfwordAt(a);
    const uint32_t length = isThumb32(hw1) ? 4u : 2u;
    const uint16_t hw2 = length == 4 ? halfwordAt(a + 2) : 0;
    if (a + length >= end) {
      b.lastAddr = a;
      b.lastHw1 = hw1;
      b.lastHw2 = hw2;
      b.wfi = hw1 == 0xBF30u;
    } else {
      const unsigned c = instructionCycles(hw1, hw2, false, b.waitStates, LiteralLoad(hw1));
      b.body += c != 0 ? c : 1u;
      const unsigned c0 = instructionCycles(hw1, hw2, false);
      b.bodyNoWait += c0 != 0 ? c0 : 1u;
    }
    ++b.instructions;
    if (hw1 == 0xB672u) b.maskEvents.push_back({b.body, 1});
    else if (hw1 == 0xB662u) b.maskEvents.push_back({b.body, 0});
    else if (MsrPrimask(hw1, hw2)) b.maskEvents.push_back({b.body, 2});
    a += length;
  }
  const auto withLast = [&b](uint32_t body, bool taken, unsigned waitStates) {
    const unsigned c = instructionCycles(b.lastHw1, b.lastHw2, taken, waitStates, LiteralLoad(b.lastHw1));
    return body + (c != 0 ? c : 1u);
  };
  b.next = b.lastAddr + (isThumb32(b.lastHw1) ? 4u : 2u);
  if (b.instructions == 2 && b.lastAddr == address + 2 && b.lastHw1 == 0xD1FDu) {
    // SUBS Rdn, #1 (or SUBS Rd, Rn, #1 with Rd = Rn), then BNE to the SUBS.
    const uint16_t sub = halfwordAt(address);
    if ((sub & 0xF8FFu) == 0x3801u) b.countdown = static_cast<int8_t>((sub >> 8) & 7u);
    if ((sub & 0xFFC0u) == 0x1E40u && ((sub >> 3) & 7u) == (sub & 7u)) b.countdown = static_cast<int8_t>(sub & 7u);
  }
  b.taken = withLast(b.body, true, b.waitStates);
  b.notTaken = withLast(b.body, false, b.waitStates);
  b.taken0 = withLast(b.bodyNoWait, true, 0);
  b.notTaken0 = withLast(b.bodyNoWait, false, 0);
  blockList_.push_back(std::move(b));
  const int32_t index = static_cast<int32_t>(blockList_.size() - 1);
  if (inFlash) flashBlocks_[slot / 2] = index;
  else otherBlocks_[(static_cast<uint64_t>(address) << 32) | size] = index;
  return blockList_.back();
}

void EmulatedCore::clearBlocks() {
  blockList_.clear();
  otherBlocks_.clear();
  flashBlocks_.assign(kFlashSize / 2, -1);
}

// Flash wait states apply to code in flash (and its boot alias at 0); RAM
// answers at the core's speed, for fetches and constants alike.
unsigned EmulatedCore::waitStatesAt(uint32_t address) const {
  const bool flash = address < kFlashSize || address - kFlashBase < kFlashSize;
  return flash ? waitStates_ : 0u;
}

uint32_t EmulatedCore::cyclesUpTo(const Block& b, uint32_t address) const {
  uint32_t cycles = 0;
  for (uint32_t a = b.start; a < address;) {
    const uint16_t hw1 = halfwordAt(a);
    const uint32_t length = isThumb32(hw1) ? 4u : 2u;
    const unsigned c =
        instructionCycles(hw1, length == 4 ? halfwordAt(a + 2) : 0, false, b.waitStates, LiteralLoad(hw1));
    cycles += c != 0 ? c : 1u;
    a += length;
  }
  return cycles;
}

// What a block's charge does besides the time (chargeBlock): a call's own
// totals, the PRIMASK changes in it (before the block's cycles are added).
void EmulatedCore::chargeCallAndMask(const Block& b, bool lastTaken, uint64_t times) {
  const uint64_t base = stats_.cycles + pending_;
  if (calling_) {
    callCycles_ += (lastTaken ? b.taken : b.notTaken) * times;
    noWaitCycles_ += (lastTaken ? b.taken0 : b.notTaken0) * times;
  }
  for (const auto& e : b.maskEvents) {
    // CPSID, CPSIE, MSR PRIMASK: the mask as the instruction left it (MSR's
    // value is known only from the register at the block's end).
    const bool masked = e.second == 2 ? reg(UC_ARM_REG_PRIMASK) != 0 : e.second == 1;
    primaskChanged(masked, base + e.first, b.start);
  }
}

void EmulatedCore::block(uint32_t address, uint32_t size) {
  if (stop_ != Stop::None) return;
  if (address >= kReturnPage) {
    // A branch into the return page ends the run as a fetch outside code
    // memory would: the run loop and call() take it as the return it is
    // (the block that branched is still to be charged) or as a fault.
    badMemory(true, false, false, address, 2);
    Unicorn().emuStop(uc_);
    return;
  }
  Block* const prev = prevBlock_;
  prevBlock_ = nullptr;
  Block** link = nullptr;  // where the previous block keeps its successor
  Block* next = nullptr;
  if (prev != nullptr) {
    const bool taken = address != prev->next;
    chargeBlock(*prev, taken);
    link = taken ? &prev->takenNext : &prev->fallNext;
    if (*link != nullptr && (*link)->start == address && (*link)->size == size) next = *link;
  }
  if (blocksStale_) {
    clearBlocks();
    blocksStale_ = false;
    link = nullptr;
    next = nullptr;
  }
  bool stop = pending_ >= budget_ && !calling_;
  if (!stop && checkIrq_ && !calling_) {
    checkIrq_ = false;
    stop = interruptWaiting();
  }
  if (stop) {
    stopEmulation(Stop::Budget);
    return;  // the block runs after the stop: it is counted then
  }
  if (address == mainLoopEntry_) {
    // The pass's own cycles: handlers that ran meanwhile taken out.
    const uint64_t now = stats_.cycles + pending_ - handlerTotal_;
    if (passStart_ != 0 && recordRuns_) stats_.mainLoopPasses.push_back(static_cast<uint32_t>(now - passStart_));
    passStart_ = now;
  }
  if (next == nullptr) {
    next = &blockAt(address, size);
    if (link != nullptr) *link = next;
  }
  if (next->countdown >= 0 && delayLoopsAtOnce_ && !probesEnabled_ && !runCountdown(*next)) return;
  prevBlock_ = next;
}

// A delay loop's runs but the last, charged here at once rather than one
// block at a time: its counter set to 1, the engine runs the last. Where the
// step-by-step run would have stopped between two runs (the budget spent),
// the core stops there, the counter as it would be then. False when the
// core stopped.
bool EmulatedCore::runCountdown(const Block& b) {
  const int id = UC_ARM_REG_R0 + b.countdown;
  const uint32_t count = reg(id);
  if (count < 2) return true;
  uint64_t runs = count - 1;  // the runs whose branch is taken
  bool stop = false;
  if (!calling_) {
    // The block is checked against the budget before each run: the first
    // run found over it is where the core stops.
    const uint64_t left = budget_ - pending_;  // > 0, checked before this run
    const uint64_t fit = (left + b.taken - 1) / b.taken;
    if (fit <= runs) {
      runs = fit;
      stop = true;
    }
  }
  chargeBlock(b, true, runs);
  setReg(id, count - static_cast<uint32_t>(runs));
  if (stop) stopEmulation(Stop::Budget);
  return !stop;
}

void EmulatedCore::probeHit(uint32_t address) {
  if (stop_ != Stop::None) return;
  if (region_.armed) regionHit(address);
  if (stop_ != Stop::None || !probe_ || address != probeAddress_ || probeCountdown_ == 0) return;
  if (--probeCountdown_ != 0) return;
  auto fn = std::move(probe_);
  probe_ = nullptr;
  fireProbe(address, fn);
}

void EmulatedCore::fireProbe(uint32_t address, const std::function<void()>& fn) {
  // The instructions of this block before the probe's one have run.
  if (prevBlock_ != nullptr) {
    pending_ += cyclesUpTo(*prevBlock_, address);
    prevBlock_ = nullptr;
  }
  stopEmulation(Stop::Budget);
  try {
    fn();
  } catch (...) {
    thrown_ = std::current_exception();
    stop_ = Stop::Thrown;
  }
}

void EmulatedCore::traceRegion(uint32_t from, uint32_t to) {
  region_ = Region{};
  region_.from = from & ~1u;
  region_.to = to & ~1u;
  region_.armed = true;
}

void EmulatedCore::setRegionProbe(size_t step, std::function<void()> fn) {
  region_.probeStep = step;
  region_.probe = std::move(fn);
}

void EmulatedCore::regionHit(uint32_t address) {
  if (!frames_.empty()) return;  // a handler: not the region's code
  if (!region_.inside) {
    if (address != region_.from) return;
    region_.inside = true;
    region_.current.clear();
  }
  if (region_.probe && region_.current.size() == region_.probeStep) {
    // Before this instruction: it runs (and is traced) once the core is back.
    auto fn = std::move(region_.probe);
    region_.probe = nullptr;
    fireProbe(address, fn);
    return;
  }
  region_.current.push_back(address);
  if (region_.current.size() > kRegionLimit) {
    region_.inside = false;  // no end in sight: not a run of the region
    region_.current.clear();
  } else if (address == region_.to) {
    region_.inside = false;
    region_.last = region_.current;
    ++region_.runs;
  }
}

void EmulatedCore::stopEmulation(Stop why) {
  stop_ = why;
  prevBlock_ = nullptr;  // the code at the stop has not run
  Unicorn().emuStop(uc_);
}

// ---- bus

uint32_t EmulatedCore::mmioRead(uint32_t address, unsigned size) {
  if (stop_ != Stop::None) return 0;
  try {
    flush();  // the models see the time of this access
    const uint32_t word = chip_.busRead(address & ~3u);
    checkIrq_ = true;

    const uint32_t shift = (address & 3u) * 8u;
    return size >= 4 ? word : (word >> shift) & ((1u << (size * 8u)) - 1u);
  } catch (...) {
    thrown_ = std::current_exception();
    stopEmulation(Stop::Thrown);
    return 0;
  }
}

void EmulatedCore::mmioWrite(uint32_t address, unsigned size, uint32_t value) {
  if (stop_ != Stop::None) return;
  try {
    flush();
    uint32_t word = value;
    if (size < 4) {
      // A byte or half-word store: the other lanes keep the register's value.
      const uint32_t shift = (address & 3u) * 8u;
      const uint32_t mask = ((1u << (size * 8u)) - 1u) << shift;
      if (address < 0xE0000000u) {
        char text[96];
        std::snprintf(text, sizeof text, "%u-byte store to peripheral register 0x%08X", size, address);
        chip_.reportViolation(text);
      }
      word = (chip_.busRead(address & ~3u) & ~mask) | ((value << shift) & mask);
    }
    chip_.busWrite(address & ~3u, word);
    checkIrq_ = true;

    const unsigned ws = chip_.flash().latency() != 0 ? 1u : 0u;
    if (ws != waitStates_) {
      waitStates_ = ws;
      blocksStale_ = true;  // their cycles were counted with the old wait states
    }
  } catch (...) {
    thrown_ = std::current_exception();
    stopEmulation(Stop::Thrown);
  }
}

bool EmulatedCore::badMemory(bool fetch, bool write, bool prot, uint32_t address, int size) {
  if (stop_ != Stop::None) return false;
  // Unicorn knows only the block's start here; the registers are those
  // before the faulting instruction, so its own address computation finds it.
  faultPc_ = fetch ? address : locateAccess(reg(UC_ARM_REG_PC) & ~1u, address);
  faultAddress_ = address;
  faultIsFetch_ = fetch;
  char text[128];
  if (fetch) {
    std::snprintf(text, sizeof text, "instruction fetch from 0x%08X, outside code memory", address);
  } else if (write && prot && address < kReturnPage) {
    std::snprintf(text, sizeof text, "%d-byte store to flash at 0x%08X", size, address);
  } else {
    std::snprintf(text, sizeof text, "%d-byte %s of 0x%08X, outside memory", size, write ? "store" : "load", address);
  }
  faultText_ = text;
  stop_ = Stop::Fault;
  return false;
}

void EmulatedCore::interrupt(uint32_t number) {
  if (stop_ != Stop::None) return;
  interrupt_ = static_cast<int>(number);
  stop_ = Stop::Fault;
  faultIsFetch_ = false;
  Unicorn().emuStop(uc_);
}

// ---- exceptions

void EmulatedCore::takePendingExceptions() {
  while (!primask_) {
    const int exception = chip_.core().nextToTake();
    if (exception == 0) return;
    enterException(exception, pc_, false);
  }
}

void EmulatedCore::enterException(int exception, uint32_t returnAddress, bool tailChain) {
  const bool fromThread = frames_.empty();
  const uint32_t excReturn = fromThread ? kReturnToThread : kReturnToHandler;
  if (!tailChain) {
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t xpsr = (reg(UC_ARM_REG_XPSR) & ~0x1FFu) | kXpsrThumb;
    if ((sp & 4u) != 0) {  // the frame is 8-byte aligned; bit 9 of the stacked xPSR says so
      sp -= 4;
      xpsr |= kXpsrRealigned;
    }
    sp -= 32;
    if (!inRam(sp, 32)) {
      char text[96];
      std::snprintf(text, sizeof text, "exception frame at 0x%08X outside RAM (stack overflow)", sp);
      lockUp(text);
    }
    if (sp < staticEnd_ && !stackReported_) {
      stackReported_ = true;
      char text[128];
      std::snprintf(text, sizeof text, "stack overflow: exception frame at 0x%08X below the static data's end 0x%08X",
                    sp, staticEnd_);
      record(text);
    }
    const int regs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) setRamWord(sp + 4u * i, reg(regs[i]));
    setRamWord(sp + 24, returnAddress & ~1u);
    setRamWord(sp + 28, xpsr);
    setReg(UC_ARM_REG_SP, sp);
  }
  const uint32_t vector = chip_.busRead(static_cast<uint32_t>(exception) * 4u);  // the table at 0 (boot alias)
  const uint32_t target = vector & ~1u;
  if ((vector & 1u) == 0u || hostPointer(target, 2) == nullptr) {
    char text[128];
    std::snprintf(text, sizeof text, "vector %d (%s%s) holds 0x%08X: no handler there", exception,
                  ExceptionName(exception),
                  exception >= kIrqBase ? (" " + std::to_string(exception - kIrqBase)).c_str() : "", vector);
    if (exception == kHardFault) lockUp(text);
    chip_.core().enter(exception);
    frames_.push_back({exception, excReturn, stats_.cycles + pending_, chip_.now(), false});
    setReg(UC_ARM_REG_LR, excReturn);
    hardFault(text, target);
    return;
  }
  chip_.core().enter(exception);
  frames_.push_back({exception, excReturn, stats_.cycles + pending_, chip_.now(), false});
  setReg(UC_ARM_REG_LR, excReturn);
  pc_ = target;
  pending_ += kExceptionEntryCycles;
}

void EmulatedCore::exceptionReturn(uint32_t excReturn) {
  const Frame top = frames_.back();
  frames_.pop_back();
  chip_.core().leave(top.exception);
  pending_ += kExceptionReturnCycles;
  const uint64_t now = stats_.cycles + pending_;
  if (recordRuns_) stats_.handlerCycles[top.exception].push_back(static_cast<uint32_t>(now - top.entryCycles));
  if (frames_.empty()) handlerTotal_ += now - top.entryCycles;
  // Tail-chaining: a pending exception that may run now runs on the same frame.
  if (!primask_) {
    const int next = chip_.core().nextToTake();
    if (next != 0) {
      pending_ -= kExceptionReturnCycles;  // no unstacking, only the vector fetch of the next
      enterException(next, 0, true);
      return;
    }
  }
  const uint32_t sp = reg(UC_ARM_REG_SP);
  if (!inRam(sp, 32)) {
    char text[96];
    std::snprintf(text, sizeof text, "exception return with the frame at 0x%08X outside RAM", sp);
    lockUp(text);
  }
  const int regs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) setReg(regs[i], ramWord(sp + 4u * i));
  const uint32_t xpsr = ramWord(sp + 28);
  pc_ = ramWord(sp + 24) & ~1u;
  setReg(UC_ARM_REG_XPSR, (xpsr & 0xF0000000u) | kXpsrThumb);
  setReg(UC_ARM_REG_SP, sp + 32 + ((xpsr & kXpsrRealigned) != 0 ? 4u : 0u));
  (void)excReturn;
}

std::string EmulatedCore::describeInstruction(uint32_t pc) const {
  char text[160];
  const uint16_t hw1 = halfwordAt(pc);
  if (isThumb32(hw1)) {
    std::snprintf(text, sizeof text, "instruction 0x%04X %04X at 0x%08X", hw1, halfwordAt(pc + 2), pc);
  } else {
    std::snprintf(text, sizeof text, "instruction 0x%04X at 0x%08X", hw1, pc);
  }
  std::string s = text;
  const std::string fn = image_.functionAt(pc);
  if (!fn.empty()) s += " (" + fn + ")";
  return s;
}

// The data address of the load or store at pc (for an alignment fault).
uint32_t EmulatedCore::dataAddressOf(uint32_t pc) const {
  const uint16_t hw = halfwordAt(pc);
  const auto low = [this](unsigned r) {
    static const int ids[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7};
    return reg(ids[r & 7u]);
  };
  if ((hw & 0xF000u) == 0x5000u) return low(hw >> 3) + low(hw >> 6);  // register offset
  if ((hw & 0xE000u) == 0x6000u) {                                    // word/byte, imm5
    const uint32_t scale = (hw & 0x1000u) != 0 ? 1u : 4u;
    return low(hw >> 3) + ((hw >> 6) & 31u) * scale;
  }
  if ((hw & 0xF000u) == 0x8000u) return low(hw >> 3) + ((hw >> 6) & 31u) * 2u;   // half-word, imm5
  if ((hw & 0xF000u) == 0x9000u) return reg(UC_ARM_REG_SP) + (hw & 0xFFu) * 4u;  // SP-relative
  if ((hw & 0xF000u) == 0xC000u) return low(hw >> 8);                            // LDM/STM
  return reg(UC_ARM_REG_SP);                                                     // PUSH/POP
}

void EmulatedCore::record(const std::string& text) {
  if (faults_.size() >= kFaultRecords) return;
  faults_.push_back({chip_.now(), text});
  std::fprintf(stderr, "emulated core: %s\n", text.c_str());
}

void EmulatedCore::check() {
  // A handler that does not return: an endless loop in an interrupt (the
  // HardFault handler waiting for the watchdog follows a fault reported already).
  bool faulted = false;
  for (const Frame& f : frames_) faulted |= f.exception == kHardFault;
  if (!faulted && !frames_.empty() && !frames_.front().reported &&
      chip_.now() - frames_.front().entryTime >= kHandlerLimit) {
    frames_.front().reported = true;
    const int e = frames_.front().exception;
    char text[160];
    std::snprintf(text, sizeof text,
                  "the %s handler (vector %d) has not returned for %llu ms: an endless loop in an interrupt?",
                  e >= kIrqBase ? ("IRQ " + std::to_string(e - kIrqBase)).c_str() : ExceptionName(e), e,
                  static_cast<unsigned long long>(kHandlerLimit / kMilli));
    record(text);
  }
  // The stack has grown down to the static data.
  if (!stackReported_ && staticEnd_ > kRamBase && inRam(staticEnd_, 8)) {
    bool painted = true;
    for (uint32_t i = 0; i < 8; ++i) painted = painted && ram_[staticEnd_ - kRamBase + i] == kPaint;
    if (!painted) {
      stackReported_ = true;
      char text[128];
      std::snprintf(text, sizeof text, "stack overflow: the stack has reached the static data's end 0x%08X",
                    staticEnd_);
      record(text);
    }
  }
}

uint32_t EmulatedCore::locateAccess(uint32_t blockStart, uint32_t address) const {
  uint32_t a = blockStart;
  for (int i = 0; i < 64 && hostPointer(a, 2) != nullptr; ++i) {
    const uint16_t hw = halfwordAt(a);
    const bool access = (hw >= 0x5000u && hw < 0xA000u) || (hw & 0xF000u) == 0xC000u || (hw & 0xF600u) == 0xB400u;
    if (access) {
      const uint32_t words = (hw & 0xF000u) == 0xC000u || (hw & 0xF600u) == 0xB400u ? 9u : 1u;
      const uint32_t base = dataAddressOf(a);
      if ((hw & 0xF600u) == 0xB400u && (hw & 0x0800u) == 0u) {
        if (base - address <= 4u * words) return a;  // PUSH stores below SP
      } else if (address - base < 4u * words) {
        return a;
      }
    }
    a += isThumb32(hw) ? 4u : 2u;
  }
  return blockStart;
}

void EmulatedCore::hardFault(const std::string& what, uint32_t pc) {
  record("HardFault: " + what);
  for (const Frame& f : frames_) {
    if (f.exception == kHardFault) lockUp("a fault in the HardFault handler");
  }
  enterException(kHardFault, pc, false);
}

void EmulatedCore::lockUp(const std::string& why) {
  record("lock-up: " + why + "; the core stops until a reset");
  flush();
  // The core executes nothing more and takes no exception: its priority is
  // that of a HardFault. Resets (the watchdog) still come.
  bool hardFaultActive = false;
  for (const Frame& f : frames_) hardFaultActive |= f.exception == kHardFault;
  if (!hardFaultActive) chip_.core().enter(kHardFault);
  for (;;) chip_.waitForInterrupt();
}

// ---- calls

CallResult EmulatedCore::call(uint32_t address, const std::vector<uint32_t>& args, uint32_t sp,
                              uint64_t maxInstructions) {
  if (args.size() > 4) throw std::runtime_error("at most four arguments in registers");
  EmulatedMode mode(chip_);
  // Kept from call to call: its translated code stays valid. All of the RAM
  // is RAM here (a call cannot go on after a fetch from an I/O page).
  if (uc_ == nullptr || stackPage_ != 0) openEngine(false);
  const unsigned ws = chip_.flash().latency() != 0 ? 1u : 0u;
  if (ws != waitStates_) {
    waitStates_ = ws;
    clearBlocks();
  }
  struct Calling {
    EmulatedCore& core;
    explicit Calling(EmulatedCore& c) : core(c) { core.calling_ = true; }
    ~Calling() { core.calling_ = false; }
  } calling{*this};
  static const int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  for (size_t i = 0; i < args.size(); ++i) setReg(kArgRegs[i], args[i]);
  setReg(UC_ARM_REG_SP, sp);
  setReg(UC_ARM_REG_LR, kCallReturn | 1u);
  flush();
  callCycles_ = 0;
  noWaitCycles_ = 0;
  stop_ = Stop::None;
  thrown_ = nullptr;
  prevBlock_ = nullptr;
  interrupt_ = -1;
  const uc_err err = Unicorn().emuStart(uc_, address | 1u, 0, 0, maxInstructions);
  const uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  if (stop_ == Stop::Thrown) {
    std::exception_ptr e = thrown_;
    thrown_ = nullptr;
    std::rethrow_exception(e);
  }
  if (stop_ == Stop::Fault && faultIsFetch_ && interrupt_ < 0 && faultAddress_ == kCallReturn) {
    if (prevBlock_ != nullptr) chargeBlock(*prevBlock_, true);  // the return
    prevBlock_ = nullptr;
    flush();
    return {reg(UC_ARM_REG_R0), callCycles_, noWaitCycles_};
  }
  if (stop_ == Stop::Fault && interrupt_ >= 0) {
    throw std::runtime_error("exception " + std::to_string(interrupt_) + " at " + describeInstruction(pc));
  }
  if (stop_ == Stop::Fault) {
    throw std::runtime_error(faultText_ + ", " + describeInstruction(faultIsFetch_ ? pc : faultPc_));
  }
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(Unicorn().strerror(err)) + ", " + describeInstruction(pc));
  throw std::runtime_error("no return within " + std::to_string(maxInstructions) + " instructions (at " +
                           describeInstruction(pc) + ")");
}

// ---- the run loop

void EmulatedCore::run(uint32_t entry, uint32_t sp) {
  EmulatedMode mode(chip_);
  // Once a board second, while the core runs: handlers that do not return,
  // a stack grown into the static data.
  struct Checks {
    EmulatedCore& core;
    Scheduler::EventId event = 0;
    void arm() {
      event = core.chip_.scheduler().after(kSecond, [this] {
        core.check();
        arm();
      });
    }
    ~Checks() { core.chip_.scheduler().cancel(event); }
  } checks{*this};
  checks.arm();
  openEngine(true);
  frames_.clear();
  pending_ = 0;
  stop_ = Stop::None;
  thrown_ = nullptr;
  primask_ = chip_.primask();
  setReg(UC_ARM_REG_PRIMASK, primask_ ? 1u : 0u);
  setReg(UC_ARM_REG_SP, sp);
  setReg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  pc_ = entry & ~1u;
  passStart_ = 0;
  region_.inside = false;  // a run cut by the reset is no run of the region
  if ((entry & 1u) == 0u) hardFault("start at an ARM-state address " + std::to_string(entry), pc_);
  nextRenewal_ = chip_.now() + kEngineRenewal;
  for (;;) {
    flush();
    if (chip_.now() >= nextRenewal_) {
      renewEngine();
      nextRenewal_ = chip_.now() + kEngineRenewal;
    }
    chip_.setPrimask(primask_);
    takePendingExceptions();
    computeBudget();
    stop_ = Stop::None;
    prevBlock_ = nullptr;
    interrupt_ = -1;
    const uc_err err = Unicorn().emuStart(uc_, pc_ | 1u, 1, 0, 0);
    const uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    if (stop_ == Stop::Thrown) {
      std::exception_ptr e = thrown_;
      thrown_ = nullptr;
      std::rethrow_exception(e);
    }
    if (stop_ == Stop::Budget) {
      pc_ = pc;
      continue;
    }

    // The last instruction ran to its end (WFI, a branch to EXC_RETURN or
    // into system memory) or faulted; charge it where it ran.
    const Block* last = prevBlock_;
    const auto chargeLast = [this, last] {
      if (last != nullptr) chargeBlock(*last, true);
      prevBlock_ = nullptr;
    };
    if (stop_ == Stop::Fault && interrupt_ >= 0) {
      if (interrupt_ == 2) {  // SVC: pc is past the instruction
        chargeLast();
        const int current = chip_.core().executionPriority();
        if (!primask_ && chip_.core().priorityOf(kSvCall) < current) {
          enterException(kSvCall, pc, false);
        } else {
          hardFault("SVC where it cannot be taken, " + describeInstruction(pc - 2), pc - 2);
        }
      } else if (interrupt_ == 7) {
        hardFault("breakpoint, " + describeInstruction(pc), pc);
      } else if (interrupt_ == 4) {
        char text[64];
        std::snprintf(text, sizeof text, "unaligned access at 0x%08X, ", dataAddressOf(pc));
        hardFault(text + describeInstruction(pc), pc);
      } else {
        hardFault("exception " + std::to_string(interrupt_) + ", " + describeInstruction(pc), pc);
      }
      continue;
    }
    if (stop_ == Stop::Fault && faultIsFetch_) {
      const uint32_t target = faultAddress_;
      if (target >= kReturnPage && !frames_.empty() && (target | 1u) == frames_.back().excReturn) {
        chargeLast();
        exceptionReturn(target | 1u);
        continue;
      }
      if (runFromStackPage(target)) {
        if (last != nullptr) chargeBlock(*last, target != last->next);
        prevBlock_ = nullptr;
        pc_ = target;
        continue;
      }
      if (target >= kSystemMemoryStart && target < kSystemMemoryEnd) {
        chargeLast();
        flush();
        chip_.setPrimask(primask_);
        chip_.setMsp(reg(UC_ARM_REG_SP));
        chip_.jumpTo(target | 1u);  // the board starts the code there
      }
      const uint32_t from = last != nullptr ? last->lastAddr : target;
      hardFault(faultText_ + ", branch by " + describeInstruction(from), from);
      continue;
    }
    if (stop_ == Stop::Fault) {
      hardFault(faultText_ + ", " + describeInstruction(faultPc_), faultPc_);
      continue;
    }
    if (err == UC_ERR_INSN_INVALID) {
      hardFault("undefined instruction, " + describeInstruction(pc), pc);
      continue;
    }
    if (err != UC_ERR_OK) {
      hardFault(std::string(Unicorn().strerror(err)) + ", " + describeInstruction(pc), pc);
      continue;
    }
    // Unicorn ends a run by itself after a WFI.
    pc_ = pc;
    if (last != nullptr && last->wfi && pc == last->lastAddr + 2) {
      chargeLast();
      flush();
      chip_.setPrimask(primask_);
      const Nanos before = chip_.now();
      chip_.waitForInterrupt();
      stats_.sleepNs += chip_.now() - before;
    }
  }
}

}  // namespace sim::emu
