#include "I2CBB.h"

#include "core/stm32f0xx_hal_msp.h"

GPIO_TypeDef* const GpioPort[2] = {GPIOC, GPIOC};
const uint16_t SclPin[2] = {GPIO_PIN_11, GPIO_PIN_0};
const uint16_t SdaPin[2] = {GPIO_PIN_12, GPIO_PIN_1};

namespace {

// One bit wait: about 5 us at 48 MHz; a data bit takes three of them.
constexpr uint32_t kBitWaitCycles = 240u;
constexpr uint32_t kWriteCycleMs[2] = {20u, 20u};  // register write pause
constexpr uint32_t kRangeWriteCycleMs = 5u;

// Tick at which the device's internal write cycle is over, per bus.
volatile uint32_t g_busyUntil[2] = {0u, 0u};
volatile uint8_t g_busyValid[2] = {0u, 0u};

// Every pin change is followed by one bit wait.
inline void BitWait() { BusyWaitCycles(kBitWaitCycles); }
inline void Release(uint8_t bus, uint16_t pin) {
  GpioPort[bus]->BSRR = pin;  // open drain: the pull-up takes the line high
  BitWait();
}
inline void DriveLow(uint8_t bus, uint16_t pin) {
  GpioPort[bus]->BRR = pin;
  BitWait();
}
inline void SetSda(uint8_t bus, bool high) {
  if (high) Release(bus, SdaPin[bus]);
  else DriveLow(bus, SdaPin[bus]);
}
inline bool SdaHigh(uint8_t bus) { return (GpioPort[bus]->IDR & SdaPin[bus]) != 0u; }

void WaitWriteCycle(uint8_t bus) {
  if (!g_busyValid[bus]) return;
  const uint32_t until = g_busyUntil[bus];
  while (static_cast<int32_t>(HAL_GetTick() - until) < 0) __WFI();
  g_busyValid[bus] = 0u;
}

// One transaction: the host-reset reaction kept waiting, the device's write cycle over.
// Ended by EndBusSequence after the STOP. (Plain calls, not a guard object:
// nothing may touch the hardware while a reset unwinds the firmware.)
void BeginTransaction(uint8_t bus) {
  BeginBusSequence();
  WaitWriteCycle(bus);
}

void NoteWriteCycle(uint8_t bus, uint32_t ms) {
  g_busyUntil[bus] = HAL_GetTick() + ms + 1u;
  g_busyValid[bus] = 1u;
}

}  // namespace

void InitBBI2C(uint8_t bus) {
  if (bus > 1u) return;
  PortClockEnable(GpioPort[bus]);
  GPIO_InitTypeDef init = {};
  init.Pin = static_cast<uint32_t>(SclPin[bus]) | SdaPin[bus];
  init.Mode = GPIO_MODE_OUTPUT_OD;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GpioPort[bus], &init);
  Release(bus, SdaPin[bus]);
  Release(bus, SclPin[bus]);
}

uint8_t StartI2C(uint8_t bus) {
  Release(bus, SdaPin[bus]);
  Release(bus, SclPin[bus]);
  // Both lines released: SDA must have gone high. Low, a part holds it (a
  // hung device), no START can be made and anything clocked now would read
  // as zero bits, every byte acknowledged.
  if (!SdaHigh(bus)) return 1u;
  DriveLow(bus, SdaPin[bus]);
  DriveLow(bus, SclPin[bus]);
  return 0u;
}

void StopI2C(uint8_t bus) {
  DriveLow(bus, SdaPin[bus]);
  Release(bus, SclPin[bus]);
  Release(bus, SdaPin[bus]);
}

uint8_t SendI2CByte(uint8_t bus, uint8_t byte) {
  for (uint8_t mask = 0x80u; mask != 0u; mask = static_cast<uint8_t>(mask >> 1)) {
    SetSda(bus, (byte & mask) != 0u);
    Release(bus, SclPin[bus]);
    DriveLow(bus, SclPin[bus]);
  }
  Release(bus, SdaPin[bus]);
  Release(bus, SclPin[bus]);
  const bool nack = SdaHigh(bus);
  DriveLow(bus, SclPin[bus]);
  return nack ? 1u : 0u;
}

uint8_t ReadI2CByte(uint8_t bus, uint8_t last) {
  uint8_t value = 0u;
  for (int bit = 0; bit < 8; ++bit) {
    Release(bus, SclPin[bus]);
    value = static_cast<uint8_t>((value << 1) | (SdaHigh(bus) ? 1u : 0u));
    DriveLow(bus, SclPin[bus]);
  }
  SetSda(bus, last != 0u);  // no-acknowledge after the last byte
  Release(bus, SclPin[bus]);
  DriveLow(bus, SclPin[bus]);
  Release(bus, SdaPin[bus]);
  return value;
}

uint8_t WriteI2CEE(uint8_t bus, uint8_t device, uint8_t reg, uint8_t length, uint16_t value) {
  if (bus > 1u) return 1u;
  BeginTransaction(bus);
  uint8_t nack = StartI2C(bus);
  if (nack == 0u) nack = SendI2CByte(bus, device);
  if (nack == 0u) nack = SendI2CByte(bus, reg);
  if (length == 2u && nack == 0u) nack = SendI2CByte(bus, static_cast<uint8_t>(value >> 8));
  if (nack == 0u) nack = SendI2CByte(bus, static_cast<uint8_t>(value & 0xFFu));
  StopI2C(bus);
  NoteWriteCycle(bus, kWriteCycleMs[bus]);
  EndBusSequence();
  HAL_Delay(kWriteCycleMs[bus]);
  return nack != 0u ? 1u : 0u;
}

// The addressing phase of a read: START, device for writing, the register or
// memory address, repeated START, device for reading. At the first byte not
// acknowledged, or at a START that finds SDA held low, the transaction ends
// with STOP and false.
static bool BeginRead(uint8_t bus, uint8_t device, uint8_t address) {
  BeginTransaction(bus);
  uint8_t nack = StartI2C(bus);
  if (nack == 0u) nack = SendI2CByte(bus, device);
  if (nack == 0u) nack = SendI2CByte(bus, address);
  if (nack == 0u) nack = StartI2C(bus);
  if (nack == 0u) nack = SendI2CByte(bus, static_cast<uint8_t>(device | 1u));
  if (nack != 0u) {
    StopI2C(bus);
    EndBusSequence();
    return false;
  }
  return true;
}

uint8_t ReadI2CEE(uint8_t bus, uint8_t device, uint8_t reg, uint8_t length, uint16_t* value) {
  if (value != nullptr) *value = 0u;
  if (bus > 1u) return 1u;
  if (!BeginRead(bus, device, reg)) return 1u;
  uint16_t result = 0u;
  if (length == 2u) {
    result = static_cast<uint16_t>(ReadI2CByte(bus, 0u) << 8);
    result = static_cast<uint16_t>(result | ReadI2CByte(bus, 1u));
  } else {
    result = ReadI2CByte(bus, 1u);
  }
  StopI2C(bus);
  EndBusSequence();
  if (value != nullptr) *value = result;
  return 0u;
}

uint8_t WriteI2CEERange(uint8_t bus, uint8_t device, uint8_t start, uint16_t count, const uint8_t* data) {
  if (bus > 1u || (count != 0u && data == nullptr)) return 1u;
  uint8_t address = start;
  for (uint16_t i = 0; i < count; ++i) {
    BeginTransaction(bus);
    uint8_t nack = StartI2C(bus);
    if (nack == 0u) {
      nack = SendI2CByte(bus, device);
      nack = static_cast<uint8_t>(nack | SendI2CByte(bus, address));
      nack = static_cast<uint8_t>(nack | SendI2CByte(bus, data[i]));
    }
    StopI2C(bus);
    NoteWriteCycle(bus, kRangeWriteCycleMs);
    EndBusSequence();
    HAL_Delay(kRangeWriteCycleMs);
    if (nack != 0u) return 1u;
    address = static_cast<uint8_t>(address + 1u);
  }
  return 0u;
}

uint8_t ReadI2CEERange(uint8_t bus, uint8_t device, uint8_t start, uint16_t count, uint8_t* data) {
  if (bus > 1u || (count != 0u && data == nullptr)) return 1u;
  // Nothing to read: no transaction (a device addressed for reading would
  // already hold SDA for its first bit, and the STOP could not be made).
  if (count == 0u) return 0u;
  if (!BeginRead(bus, device, start)) return 1u;
  for (uint16_t i = 0; i < count; ++i) data[i] = ReadI2CByte(bus, (i + 1u == count) ? 1u : 0u);
  StopI2C(bus);
  EndBusSequence();
  return 0u;
}
