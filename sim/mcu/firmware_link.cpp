#include "firmware_link.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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
std::vector<std::pair<uintptr_t, uintptr_t>> g_kept;  // sorted, not overlapping

struct AddressRange {
  uintptr_t start;
  uintptr_t end;
};
// The parts of the segment a reset copies back: all of it but the sections
// of instrumentation counters.
std::vector<AddressRange> g_restored;

// Sections the compiler's instrumentation adds to the library's writable
// data: clang's profile counters and records of a coverage build. They are
// no firmware globals and count over the whole process; copied back at a
// reset, they would lose every hit before it.
bool IsCounterSection(const char* name) { return std::strncmp(name, "__llvm_prf_", 11) == 0; }

// The counter sections of the library at path, loaded at base, from its
// section headers (none when the file cannot be read: a build without
// instrumentation has none either).
std::vector<AddressRange> CounterSections(const char* path, uintptr_t base) {
  std::vector<AddressRange> found;
  if (path == nullptr || *path == '\0' || elf_version(EV_CURRENT) == EV_NONE) return found;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  size_t names = 0;
  if (elf != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_size == 0) continue;
      const char* name = elf_strptr(elf, names, sh.sh_name);
      if (name != nullptr && IsCounterSection(name)) {
        found.push_back({base + sh.sh_addr, base + sh.sh_addr + sh.sh_size});
      }
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return found;
}

// [start, end) without the given ranges, in address order.
std::vector<AddressRange> RangesWithout(uintptr_t start, uintptr_t end, std::vector<AddressRange> holes) {
  std::sort(holes.begin(), holes.end(), [](const AddressRange& a, const AddressRange& b) { return a.start < b.start; });
  std::vector<AddressRange> kept;
  uintptr_t from = start;
  for (const AddressRange& hole : holes) {
    const uintptr_t holeStart = std::max(hole.start, start);
    const uintptr_t holeEnd = std::min(hole.end, end);
    if (holeStart >= holeEnd) continue;
    if (holeStart > from) kept.push_back({from, holeStart});
    from = std::max(from, holeEnd);
  }
  if (from < end) kept.push_back({from, end});
  return kept;
}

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
  g_restored = RangesWithout(loadStart, loadEnd, CounterSections(info->dlpi_name, info->dlpi_addr));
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
  // The kept ranges (FirmwareLink::keepAtRestore) are holes in each piece.
  std::vector<AddressRange> kept;
  for (const auto& [start, end] : g_kept) kept.push_back({start, end});
  for (const AddressRange& range : g_restored) {
    for (const AddressRange& piece : RangesWithout(range.start, range.end, kept)) {
      CopyBytes(reinterpret_cast<unsigned char*>(piece.start), g_snapshot.data() + (piece.start - g_dataStart),
                piece.end - piece.start);
    }
  }
}

void FirmwareLink::keepAtRestore(const void* start, size_t size) {
  snapshotOnce();
  const uintptr_t s = std::max(reinterpret_cast<uintptr_t>(start), g_dataStart);
  const uintptr_t e = std::min(reinterpret_cast<uintptr_t>(start) + size, g_dataEnd);
  if (s >= e) return;
  g_kept.emplace_back(s, e);
  std::sort(g_kept.begin(), g_kept.end());
  // Merge overlapping ranges, so the restore's pieces stay in order.
  std::vector<std::pair<uintptr_t, uintptr_t>> merged;
  for (const auto& r : g_kept) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else merged.push_back(r);
  }
  g_kept = std::move(merged);
}

void FirmwareLink::forgetKept() { g_kept.clear(); }

bool FirmwareLink::coversAddress(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= g_dataStart && a < g_dataEnd;
}

size_t FirmwareLink::globalsSize() { return g_dataEnd - g_dataStart; }

}  // namespace sim
