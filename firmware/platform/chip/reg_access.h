// On the chip a peripheral register is a volatile word at its address.
#pragma once
#include <stdint.h>

#define FW_REG32 volatile uint32_t
#define FW_PERIPHERAL(Type, address) (reinterpret_cast<Type*>(static_cast<uintptr_t>(address)))
