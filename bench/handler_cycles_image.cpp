// The chip image on an emulated Cortex-M0 core (see handler_cycles_image.h).
#include "handler_cycles_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu/m0_cycles.h"
#include "mcu/chip.h"
#include "mcu/flash_interface.h"

namespace chipimage {

namespace {

// Where a call returns to: never executed, the emulation stops on arrival.
constexpr uint32_t kReturnTrap = 0x30000000u;
constexpr uint32_t kTrapPageSize = 0x1000u;

// Address ranges of the peripherals and the core peripherals.
struct Range {
  uint32_t base, size;
};
constexpr Range kPeripheralRanges[] = {
    {0x40000000u, 0x00030000u},  // APB and AHB peripherals
    {0x48000000u, 0x00002000u},  // GPIO ports
    {0xE0000000u, 0x00100000u},  // system control space
};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw Fault(std::string(what) + ": " + uc_strerror(err));
}

std::string Demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string s = d;
  std::free(d);
  return s;
}

}  // namespace

ChipImage::ChipImage(const std::string& elfPath, sim::Chip& chip) : chip_(chip) {
  Check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "unicorn");
  try {
    // The M-class mode flag would make the core a Cortex-M33; the model alone
    // gives the ARMv6-M instruction set.
    Check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
    Check(uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "flash");
    Check(uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL), "RAM");
    Check(uc_mem_map(uc_, kReturnTrap, kTrapPageSize, UC_PROT_READ | UC_PROT_EXEC), "return trap");
    for (const Range& r : kPeripheralRanges) {
      windows_.push_back(std::make_unique<Window>(Window{this, r.base}));
      Check(uc_mmio_map(uc_, r.base, r.size, onPeripheralRead, windows_.back().get(), onPeripheralWrite,
                        windows_.back().get()),
            "peripherals");
    }
    flash_.assign(kFlashSize, 0xFFu);
    load(elfPath);
    Check(uc_mem_write(uc_, kFlashBase, flash_.data(), flash_.size()), "flash image");
    uc_hook h;
    Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(onCode), this, 1, 0), "code hook");
    Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(onFlashRead), this, kFlashBase,
                      kFlashBase + kFlashSize - 1u),
          "flash read hook");
  } catch (...) {
    uc_close(uc_);
    throw;
  }
}

ChipImage::~ChipImage() {
  uc_ctl_flush_tlb(uc_);  // the translated code's flush frees what uc_close leaves (see emulated_core.cpp)
  uc_close(uc_);
}

void ChipImage::load(const std::string& elfPath) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw Fault("libelf: " + std::string(elf_errmsg(-1)));
  const int fd = ::open(elfPath.c_str(), O_RDONLY);
  if (fd < 0) throw Fault(elfPath + ": " + std::strerror(errno));
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  struct Closer {
    Elf* elf;
    int fd;
    ~Closer() {
      if (elf != nullptr) elf_end(elf);
      ::close(fd);
    }
  } closer{elf, fd};
  GElf_Ehdr eh;
  if (elf == nullptr || gelf_getehdr(elf, &eh) == nullptr || eh.e_machine != EM_ARM ||
      gelf_getclass(elf) != ELFCLASS32) {
    throw Fault(elfPath + ": not a 32-bit ARM ELF image");
  }
  size_t segments = 0;
  if (elf_getphdrnum(elf, &segments) != 0) throw Fault(elfPath + ": no program headers");
  // Each loadable segment: its file bytes at the load address (flash), and,
  // where it runs from elsewhere (.data), at its run address as well, with
  // the rest of its memory size zero (.bss): what the start-up code makes.
  for (size_t i = 0; i < segments; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
    std::vector<uint8_t> bytes(ph.p_filesz);
    if (ph.p_filesz != 0 && pread(fd, bytes.data(), ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
                                static_cast<ssize_t>(ph.p_filesz)) {
      throw Fault(elfPath + ": short segment");
    }
    auto place = [&](uint64_t address, const uint8_t* data, uint64_t size) {
      if (size == 0) return;
      if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize) {
        std::memcpy(&flash_[address - kFlashBase], data, size);
      } else if (address >= kRamBase && address + size <= kRamBase + kRamSize) {
        Check(uc_mem_write(uc_, address, data, size), "RAM image");
      } else {
        throw Fault(elfPath + ": segment at " + Hex(static_cast<uint32_t>(address)) + " outside flash and RAM");
      }
    };
    place(ph.p_paddr, bytes.data(), ph.p_filesz);
    if (ph.p_vaddr != ph.p_paddr) place(ph.p_vaddr, bytes.data(), ph.p_filesz);
    if (ph.p_memsz > ph.p_filesz) {
      const std::vector<uint8_t> zeros(ph.p_memsz - ph.p_filesz, 0);
      place(ph.p_vaddr + ph.p_filesz, zeros.data(), zeros.size());
    }
  }
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    const size_t count = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
    for (size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0') continue;
      // Function symbols carry the Thumb bit; the address is without it.
      const uint32_t address = static_cast<uint32_t>(sym.st_value) & (type == STT_FUNC ? ~1u : ~0u);
      symbols_.emplace(name, address);
      symbols_.emplace(Demangled(name), address);
    }
  }
  if (symbols_.empty()) throw Fault(elfPath + ": no symbol table");
}

bool ChipImage::hasSymbol(const std::string& name) const { return symbols_.count(name) != 0; }

uint32_t ChipImage::symbol(const std::string& name) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) throw Fault("chip image has no symbol " + name);
  return it->second;
}

void ChipImage::write(uint32_t address, const void* data, size_t size) {
  Check(uc_mem_write(uc_, address, data, size), "memory write");
  if (address >= kFlashBase && address < kFlashBase + kFlashSize) {
    std::memcpy(&flash_[address - kFlashBase], data, std::min<size_t>(size, kFlashBase + kFlashSize - address));
  }
}

void ChipImage::read(uint32_t address, void* data, size_t size) const {
  Check(uc_mem_read(uc_, address, data, size), "memory read");
}

uint32_t ChipImage::read32(uint32_t address) const {
  uint32_t v = 0;
  read(address, &v, 4);
  return v;
}
uint16_t ChipImage::read16(uint32_t address) const {
  uint16_t v = 0;
  read(address, &v, 2);
  return v;
}
uint8_t ChipImage::read8(uint32_t address) const {
  uint8_t v = 0;
  read(address, &v, 1);
  return v;
}

// ---- counting

void ChipImage::finish(uint32_t nextPc) {
  if (!pending_.valid) return;
  const bool taken = nextPc != pending_.address + pending_.size;
  // Code in RAM runs without the flash's wait states.
  const bool fromFlash = pending_.address - kFlashBase < kFlashSize;
  const unsigned c = sim::emu::instructionCycles(pending_.first, pending_.second, taken, fromFlash ? waitStates_ : 0u,
                                                 pending_.flashData);
  cycles_ += c;
  cyclesNoWait_ += sim::emu::instructionCycles(pending_.first, pending_.second, taken);
  ++instructions_;
  pending_.valid = false;
}

void ChipImage::onCode(uc_engine* uc, uint64_t address, uint32_t size, void* p) {
  auto* self = static_cast<ChipImage*>(p);
  const uint32_t a = static_cast<uint32_t>(address);
  self->finish(a);
  if (a >= kReturnTrap && a < kReturnTrap + kTrapPageSize) return;
  Pending& next = self->pending_;
  next.valid = true;
  next.address = a;
  next.size = size;
  next.flashData = false;
  uint16_t hw[2] = {0, 0};
  if (a >= kFlashBase && a + 4u <= kFlashBase + kFlashSize) {
    std::memcpy(hw, &self->flash_[a - kFlashBase], size >= 4 ? 4 : 2);
  } else {
    uc_mem_read(uc, address, hw, size >= 4 ? 4 : 2);
  }
  next.first = hw[0];
  next.second = size >= 4 ? hw[1] : 0;
  // An encoding the core does not execute faults there: stop at once.
  if (sim::emu::instructionCycles(next.first, next.second, true) == 0) {
    self->pending_.valid = false;
    char buf[96];
    std::snprintf(buf, sizeof buf, "undefined instruction %04X %04X at 0x%08X", next.first, next.second, a);
    self->faultText_ = buf;
    uc_emu_stop(uc);
  }
}

void ChipImage::onFlashRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* p) {
  static_cast<ChipImage*>(p)->pending_.flashData = true;
}

// ---- peripherals

uint64_t ChipImage::onPeripheralRead(uc_engine*, uint64_t offset, unsigned size, void* w) {
  const Window* window = static_cast<Window*>(w);
  const uint32_t address = window->base + static_cast<uint32_t>(offset);
  const uint32_t word = window->image->chip_.busRead(address & ~3u);
  const unsigned shift = 8u * (address & 3u);
  const uint64_t mask = size >= 4 ? 0xFFFFFFFFull : (1ull << (8u * size)) - 1u;
  return (word >> shift) & mask;
}

void ChipImage::onPeripheralWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* w) {
  Window* window = static_cast<Window*>(w);
  const uint32_t address = window->base + static_cast<uint32_t>(offset);
  if (size < 4) ++window->image->narrowWrites_;
  window->image->chip_.busWrite(address & ~3u, static_cast<uint32_t>(value << (8u * (address & 3u))));
}

// ---- calls

CallResult ChipImage::call(uint32_t address, const std::vector<uint32_t>& args, uint64_t maxInstructions) {
  if (args.size() > 4) throw Fault("at most four arguments in registers");
  static const int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  for (size_t i = 0; i < args.size(); ++i) {
    uint32_t v = args[i];
    Check(uc_reg_write(uc_, kArgRegs[i], &v), "argument");
  }
  // The stack below the scratch area, 8-byte aligned as at an exception entry.
  uint32_t sp = scratch() & ~7u;
  uint32_t lr = kReturnTrap | 1u;
  Check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp), "stack");
  Check(uc_reg_write(uc_, UC_ARM_REG_LR, &lr), "return address");
  pending_ = Pending{};
  cycles_ = 0;
  cyclesNoWait_ = 0;
  instructions_ = 0;
  faultText_.clear();
  waitStates_ = chip_.flash().latency();
  const uc_err err = uc_emu_start(uc_, address | 1u, kReturnTrap, 0, maxInstructions);
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  if (!faultText_.empty()) throw Fault(faultText_);
  if (err != UC_ERR_OK) throw Fault(std::string(uc_strerror(err)) + " at " + Hex(pc));
  if ((pc & ~1u) != kReturnTrap) {
    throw Fault("no return within " + std::to_string(maxInstructions) + " instructions (at " + Hex(pc) + ")");
  }
  finish(kReturnTrap);
  CallResult r;
  uc_reg_read(uc_, UC_ARM_REG_R0, &r.r0);
  r.cycles = cycles_;
  r.cyclesNoWait = cyclesNoWait_;
  r.instructions = instructions_;
  return r;
}

}  // namespace chipimage
