#include "firmware_link.h"

#include <link.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/platform/sim/reg_access.h"
#include "firmware/platform/sim/sim_hooks.h"

namespace {

const simhw::Handler* g_vectors = nullptr;
int g_vectorCount = 0;
simhw::Handler g_reset = nullptr;
const void* g_marker = nullptr;

uintptr_t g_dataStart = 0;
uintptr_t g_dataEnd = 0;
std::vector<unsigned char> g_snapshot;

// The proxies' window: reserved and inaccessible, so a register touched
// other than through its proxy faults at once instead of reading host memory.
struct RegisterWindow {
  RegisterWindow() {
    void* p = mmap(reinterpret_cast<void*>(simhw::kRegisterWindowBase), 1ull << 32, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(simhw::kRegisterWindowBase)) {
      std::fprintf(stderr, "sim: cannot reserve the register window\n");
      std::abort();
    }
  }
};
RegisterWindow g_window;

int FindSegment(struct dl_phdr_info* info, size_t, void* data) {
  const uintptr_t marker = reinterpret_cast<uintptr_t>(data);
  uintptr_t loadStart = 0, loadEnd = 0, relroEnd = 0;
  bool found = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) && marker >= start && marker < end) {
      loadStart = start;
      loadEnd = end;
      found = true;
    }
  }
  if (!found) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    if (start <= loadStart && end > loadStart) relroEnd = end;
  }
  // Read-only after relocation: leave it out of the copy.
  if (relroEnd > loadStart) loadStart = relroEnd;
  g_dataStart = loadStart;
  g_dataEnd = loadEnd;
  return 1;
}

__attribute__((no_sanitize("address"))) void CopyBytes(unsigned char* dst, const unsigned char* src, size_t n) {
  // A plain loop: the data segment holds the sanitizer's poisoned redzones.
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

namespace simhw {

void RegisterFirmware(const Handler* vectors, int count, Handler resetHandler, const void* globalsMarker) {
  g_vectors = vectors;
  g_vectorCount = count;
  g_reset = resetHandler;
  g_marker = globalsMarker;
}

uint32_t BusRead(uint32_t address) {
  sim::Chip* chip = sim::Chip::active();
  if (chip == nullptr) {
    std::fprintf(stderr, "sim: register read at 0x%08x with no chip running\n", address);
    std::abort();
  }
  return chip->busRead(address);
}

void BusWrite(uint32_t address, uint32_t value) {
  sim::Chip* chip = sim::Chip::active();
  if (chip == nullptr) {
    std::fprintf(stderr, "sim: register write at 0x%08x with no chip running\n", address);
    std::abort();
  }
  chip->busWrite(address, value);
}

}  // namespace simhw

namespace {
sim::Chip& ActiveChip() {
  sim::Chip* chip = sim::Chip::active();
  if (chip == nullptr) {
    std::fprintf(stderr, "sim: intrinsic called with no chip running\n");
    std::abort();
  }
  return *chip;
}
}  // namespace

extern "C" {
void __disable_irq(void) { ActiveChip().primaskInstruction(true); }
void __enable_irq(void) { ActiveChip().primaskInstruction(false); }
uint32_t __get_PRIMASK(void) {
  sim::Chip& chip = ActiveChip();
  chip.spendCycles(1);
  return chip.primask() ? 1u : 0u;
}
void __set_PRIMASK(uint32_t v) { ActiveChip().primaskInstruction((v & 1u) != 0u); }
void __WFI(void) { ActiveChip().waitForInterrupt(); }
void __NOP(void) { ActiveChip().spendCycles(1); }
void __DSB(void) { ActiveChip().spendCycles(3); }
void __ISB(void) { ActiveChip().spendCycles(3); }
void __set_MSP(uint32_t sp) {
  ActiveChip().spendCycles(1);
  if (!ActiveChip().unwinding()) ActiveChip().setMsp(sp);
}
void JumpToAddress(uint32_t address) {
  ActiveChip().spendCycles(3);
  ActiveChip().jumpTo(address);
}
void BusyWaitCycles(uint32_t cycles) { ActiveChip().busyWait(cycles < 4u ? 4u : cycles); }
}

namespace sim {

bool FirmwareLink::registered() { return g_reset != nullptr; }

FirmwareEntry FirmwareLink::entry() { return FirmwareEntry{g_vectors, g_vectorCount, g_reset}; }

void FirmwareLink::snapshotOnce() {
  if (!g_snapshot.empty()) return;
  if (g_marker == nullptr || dl_iterate_phdr(FindSegment, const_cast<void*>(g_marker)) == 0 ||
      g_dataEnd <= g_dataStart) {
    std::fprintf(stderr, "sim: cannot find the firmware's data segment\n");
    std::abort();
  }
  g_snapshot.resize(g_dataEnd - g_dataStart);
  CopyBytes(g_snapshot.data(), reinterpret_cast<const unsigned char*>(g_dataStart), g_snapshot.size());
}

void FirmwareLink::restoreGlobals() {
  snapshotOnce();
  CopyBytes(reinterpret_cast<unsigned char*>(g_dataStart), g_snapshot.data(), g_snapshot.size());
}

bool FirmwareLink::coversAddress(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= g_dataStart && a < g_dataEnd;
}

size_t FirmwareLink::globalsSize() { return g_dataEnd - g_dataStart; }

}  // namespace sim
