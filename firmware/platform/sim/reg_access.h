// On the simulated chip a register field is a proxy: reading or writing it
// calls the register bus of the chip model with the register's chip address.
// Peripheral structs sit at a fixed, reserved host window plus their chip
// address, so a field's chip address is the low 32 bits of its own address.
// The proxies never touch their own storage (the window is PROT_NONE).
//
// Traps to know: `(void)REG;` performs no read (read into a variable or call
// a helper instead); a register cannot be passed through varargs.
#pragma once
#include <stdint.h>

namespace simhw {
constexpr uintptr_t kRegisterWindowBase = 0x500000000000ull;
uint32_t BusRead(uint32_t address);
void BusWrite(uint32_t address, uint32_t value);
}  // namespace simhw

class RegisterProxy32 {
 public:
  RegisterProxy32() = delete;
  RegisterProxy32(const RegisterProxy32&) = delete;

  operator uint32_t() const { return simhw::BusRead(Address()); }
  RegisterProxy32& operator=(uint32_t v) {
    simhw::BusWrite(Address(), v);
    return *this;
  }
  // One register's value into another; onto itself it is a read and a write
  // of the same register, as on the chip.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  RegisterProxy32& operator=(const RegisterProxy32& other) { return *this = static_cast<uint32_t>(other); }
  RegisterProxy32& operator|=(uint32_t v) { return *this = (static_cast<uint32_t>(*this) | v); }
  RegisterProxy32& operator&=(uint32_t v) { return *this = (static_cast<uint32_t>(*this) & v); }
  RegisterProxy32& operator^=(uint32_t v) { return *this = (static_cast<uint32_t>(*this) ^ v); }

 private:
  uint32_t Address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  [[maybe_unused]] unsigned char storage_[4];  // keeps the chip's field offsets; never accessed
};

#define FW_REG32 RegisterProxy32
// NOLINTBEGIN(bugprone-macro-parentheses): a type in a cast takes none
#define FW_PERIPHERAL(Type, address) \
  (reinterpret_cast<Type*>(simhw::kRegisterWindowBase + static_cast<uintptr_t>(address)))
// NOLINTEND(bugprone-macro-parentheses)
