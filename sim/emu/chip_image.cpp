#include "emu/chip_image.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <cstdlib>
#include <cstring>

#include "input_file.h"

namespace sim::emu {

namespace {
// Closes the ELF handle on every path out.
struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) elf_end(elf);
  }
};
}  // namespace

bool ChipImage::load(const std::string& path, std::string* error) {
  path_ = path;
  flash_.clear();
  symbols_.clear();
  functions_.clear();
  ramAtStart_.clear();
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(path, kLargestFile, &bytes, error)) return false;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0) return loadElf(bytes, error);
  if (bytes.empty() || bytes.size() > kFlashSize) {
    *error = path + ": a raw image must hold 1 to 65536 bytes (it holds " + std::to_string(bytes.size()) + ")";
    return false;
  }
  flash_ = std::move(bytes);
  return true;
}

bool ChipImage::loadElf(const std::vector<uint8_t>& bytes, std::string* error) {
  elf_version(EV_CURRENT);
  std::vector<uint8_t> copy = bytes;  // libelf reads from a writable buffer
  ElfHandle h;
  h.elf = elf_memory(reinterpret_cast<char*>(copy.data()), copy.size());
  GElf_Ehdr ehdr;
  if (h.elf == nullptr || elf_kind(h.elf) != ELF_K_ELF || gelf_getehdr(h.elf, &ehdr) == nullptr) {
    *error = path_ + ": not a readable ELF file";
    return false;
  }
  if (ehdr.e_ident[EI_CLASS] != ELFCLASS32 || ehdr.e_ident[EI_DATA] != ELFDATA2LSB || ehdr.e_machine != EM_ARM) {
    *error = path_ + ": not a 32-bit little-endian ARM ELF file";
    return false;
  }
  // Both header tables lie inside the file: a file cut short (a copy that
  // ended early) is refused as that, not read as far as it goes.
  const uint64_t phEnd = ehdr.e_phoff + static_cast<uint64_t>(ehdr.e_phnum) * ehdr.e_phentsize;
  const uint64_t shEnd = ehdr.e_shoff + static_cast<uint64_t>(ehdr.e_shnum) * ehdr.e_shentsize;
  if (phEnd > bytes.size() || shEnd > bytes.size()) {
    *error = path_ + ": the ELF file is truncated: its " + (phEnd > bytes.size() ? "program" : "section") +
             " headers reach to byte " + std::to_string(phEnd > bytes.size() ? phEnd : shEnd) + ", the file holds " +
             std::to_string(bytes.size());
    return false;
  }
  size_t phnum = 0;
  if (elf_getphdrnum(h.elf, &phnum) != 0) {
    *error = path_ + ": no program headers";
    return false;
  }
  std::vector<uint8_t> flash;
  std::vector<RamBlock> ram;
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr) {
      *error =
          path_ + ": program header " + std::to_string(i) + " cannot be read: the ELF file is truncated or damaged";
      return false;
    }
    if (ph.p_type != PT_LOAD) continue;
    // What runs from RAM: the load image at the run address, zeros beyond it.
    if (ph.p_vaddr != ph.p_paddr || ph.p_filesz == 0) {
      RamBlock b;
      b.address = static_cast<uint32_t>(ph.p_vaddr);
      if (ph.p_offset + ph.p_filesz <= bytes.size()) {
        b.bytes.assign(bytes.begin() + static_cast<long>(ph.p_offset),
                       bytes.begin() + static_cast<long>(ph.p_offset + ph.p_filesz));
      }
      b.bytes.resize(static_cast<size_t>(ph.p_memsz), 0);
      if (!b.bytes.empty()) ram.push_back(std::move(b));
    }
    if (ph.p_filesz == 0) continue;
    // A segment that lives in RAM is loaded from flash at its physical address.
    const uint64_t at = ph.p_paddr;
    if (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset) {
      char text[160];
      std::snprintf(text, sizeof text,
                    ": the file ends inside the loadable segment at 0x%08llX (%llu bytes from offset %llu in a "
                    "file of %zu bytes): the ELF file is truncated",
                    static_cast<unsigned long long>(at), static_cast<unsigned long long>(ph.p_filesz),
                    static_cast<unsigned long long>(ph.p_offset), bytes.size());
      *error = path_ + text;
      return false;
    }
    if (at < kFlashBase || at + ph.p_filesz > static_cast<uint64_t>(kFlashBase) + kFlashSize) {
      char text[128];
      std::snprintf(text, sizeof text, ": a loadable segment at 0x%08llX (%llu bytes) lies outside main flash",
                    static_cast<unsigned long long>(at), static_cast<unsigned long long>(ph.p_filesz));
      *error = path_ + text;
      return false;
    }
    const size_t end = static_cast<size_t>(at - kFlashBase + ph.p_filesz);
    if (flash.size() < end) flash.resize(end, 0xFF);
    std::memcpy(flash.data() + (at - kFlashBase), bytes.data() + ph.p_offset, ph.p_filesz);
  }
  if (flash.empty()) {
    *error = path_ + ": no loadable segment in main flash";
    return false;
  }
  // Symbols, where the file has them.
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) continue;
    const size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      // Functions, variables and the linker script's symbols (__bss_end, _estack).
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char* name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0' || *name == '$') continue;  // $t, $d: the assembler's mapping symbols
      ImageSymbol s;
      s.function = type == STT_FUNC;
      s.address = static_cast<uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
      s.size = static_cast<uint32_t>(sym.st_size);
      symbols_.emplace(name, s);
      int status = 0;
      if (char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status)) {
        if (status == 0) symbols_.emplace(demangled, s);
        std::free(demangled);
      }
      if (s.function && s.size != 0) functions_[s.address] = {name, s.size};
    }
  }
  flash_ = std::move(flash);
  ramAtStart_ = std::move(ram);
  return true;
}

const ImageSymbol* ChipImage::symbol(const std::string& name) const {
  const auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : &it->second;
}

std::string ChipImage::functionAt(uint32_t address) const {
  auto it = functions_.upper_bound(address);
  if (it == functions_.begin()) return "";
  --it;
  return address - it->first < it->second.second ? it->second.first : "";
}

}  // namespace sim::emu
