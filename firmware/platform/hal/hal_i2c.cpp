// I2C set-up and polled master transfers, against the registers only.
#include "hal_i2c.h"

namespace {

constexpr uint32_t kCr2TransferFields = I2C_CR2_SADD_Msk | I2C_CR2_RD_WRN | I2C_CR2_ADD10 | I2C_CR2_HEAD10R |
                                        I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_AUTOEND | I2C_CR2_START |
                                        I2C_CR2_STOP | I2C_CR2_NACK;
constexpr uint32_t kMaxChunk = 255u;
// How long a master transfer waits for a bus that another master is using
// before it gives up with HAL_BUSY, whatever the transfer's own time-out: an
// ordinary transaction of the host ends well within it, a long one would hold
// the caller for seconds.
constexpr uint32_t kBusFreeTimeoutMs = 25u;

bool TimedOut(uint32_t tickstart, uint32_t timeout) {
  return timeout != HAL_MAX_DELAY && (HAL_GetTick() - tickstart) > timeout;
}

// Disabling the peripheral resets its state machines and lets go of the bus.
void SoftwareReset(I2C_TypeDef* i2c) {
  i2c->CR1 &= ~I2C_CR1_PE;
  const uint32_t settle = i2c->CR1;  // PE stays low for a few clocks
  static_cast<void>(settle);
  i2c->CR1 |= I2C_CR1_PE;
}

HAL_StatusTypeDef EndWithError(I2C_HandleTypeDef* h, uint32_t error, HAL_StatusTypeDef status) {
  h->ErrorCode |= error;
  h->Instance->CR2 &= ~kCr2TransferFields;
  h->State = HAL_I2C_STATE_READY;
  return status;
}

// After a NACK the peripheral sends the STOP itself; wait for it, then tidy up.
HAL_StatusTypeDef HandleNack(I2C_HandleTypeDef* h, uint32_t tickstart, uint32_t timeout) {
  I2C_TypeDef* i2c = h->Instance;
  while ((i2c->ISR & I2C_ISR_STOPF) == 0u) {
    if (TimedOut(tickstart, timeout)) {
      SoftwareReset(i2c);
      return EndWithError(h, HAL_I2C_ERROR_AF | HAL_I2C_ERROR_TIMEOUT, HAL_TIMEOUT);
    }
  }
  i2c->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
  i2c->ISR = I2C_ISR_TXE;  // a byte prepared for the device is dropped
  return EndWithError(h, HAL_I2C_ERROR_AF, HAL_ERROR);
}

// Waits until any of `flags` is set, watching for NACK, bus faults and time.
// A NACK is looked at first: a poll held up (by an interrupt) until the STOP
// that follows a refused last byte sees NACKF and STOPF together, and that
// transfer failed; NACKF stays set until it is cleared, so it must not be
// left behind for the next transfer either.
HAL_StatusTypeDef WaitFlag(I2C_HandleTypeDef* h, uint32_t flags, uint32_t tickstart, uint32_t timeout) {
  I2C_TypeDef* i2c = h->Instance;
  for (;;) {
    const uint32_t isr = i2c->ISR;
    if ((isr & I2C_ISR_NACKF) != 0u) return HandleNack(h, tickstart, timeout);
    if ((isr & flags) != 0u) return HAL_OK;
    if ((isr & (I2C_ISR_BERR | I2C_ISR_ARLO)) != 0u) {
      uint32_t error = 0u;
      if ((isr & I2C_ISR_BERR) != 0u) error |= HAL_I2C_ERROR_BERR;
      if ((isr & I2C_ISR_ARLO) != 0u) error |= HAL_I2C_ERROR_ARLO;
      i2c->ICR = I2C_ICR_BERRCF | I2C_ICR_ARLOCF;
      SoftwareReset(i2c);
      return EndWithError(h, error, HAL_ERROR);
    }
    if (TimedOut(tickstart, timeout)) {
      SoftwareReset(i2c);
      return EndWithError(h, HAL_I2C_ERROR_TIMEOUT, HAL_TIMEOUT);
    }
  }
}

HAL_StatusTypeDef WaitBusFree(I2C_HandleTypeDef* h, uint32_t tickstart, uint32_t timeout) {
  while ((h->Instance->ISR & I2C_ISR_BUSY) != 0u) {
    if (TimedOut(tickstart, timeout)) return HAL_BUSY;
  }
  return HAL_OK;
}

uint32_t Cr2For(uint16_t devAddress, bool read, uint32_t count, bool more, bool autoEnd) {
  uint32_t cr2 = (static_cast<uint32_t>(devAddress) & 0x3FEu) | (count << I2C_CR2_NBYTES_Pos);
  if (read) cr2 |= I2C_CR2_RD_WRN;
  if (more) {
    cr2 |= I2C_CR2_RELOAD;
  } else if (autoEnd) {
    cr2 |= I2C_CR2_AUTOEND;
  }
  return cr2;
}

// One direction of a transfer, START (or repeated START) included, in chunks
// of at most 255 bytes: first the `prefixLen` bytes of `prefix` (register
// address of a write), then `size` bytes of `data`. Ends with the STOP
// (autoEnd) or with TC set.
HAL_StatusTypeDef MasterPhase(I2C_HandleTypeDef* h, uint16_t devAddress, bool read, const uint8_t* prefix,
                              uint32_t prefixLen, uint8_t* data, uint32_t size, bool autoEnd, uint32_t tickstart,
                              uint32_t timeout) {
  I2C_TypeDef* i2c = h->Instance;
  uint32_t left = prefixLen + size;
  uint32_t chunk = left > kMaxChunk ? kMaxChunk : left;
  i2c->CR2 = (i2c->CR2 & ~kCr2TransferFields) | Cr2For(devAddress, read, chunk, left > chunk, autoEnd) | I2C_CR2_START;
  uint32_t i = 0;
  while (left > 0u) {
    if (read) {
      const HAL_StatusTypeDef s = WaitFlag(h, I2C_ISR_RXNE, tickstart, timeout);
      if (s != HAL_OK) return s;
      data[i - prefixLen] = static_cast<uint8_t>(i2c->RXDR);
    } else {
      const HAL_StatusTypeDef s = WaitFlag(h, I2C_ISR_TXIS, tickstart, timeout);
      if (s != HAL_OK) return s;
      i2c->TXDR = i < prefixLen ? prefix[i] : data[i - prefixLen];
    }
    ++i;
    --left;
    --chunk;
    if (chunk == 0u && left > 0u) {
      const HAL_StatusTypeDef s = WaitFlag(h, I2C_ISR_TCR, tickstart, timeout);
      if (s != HAL_OK) return s;
      chunk = left > kMaxChunk ? kMaxChunk : left;
      i2c->CR2 = (i2c->CR2 & ~kCr2TransferFields) | Cr2For(devAddress, read, chunk, left > chunk, autoEnd);
    }
  }
  if (autoEnd) {
    const HAL_StatusTypeDef s = WaitFlag(h, I2C_ISR_STOPF, tickstart, timeout);
    if (s != HAL_OK) return s;
    i2c->ICR = I2C_ICR_STOPCF;
    i2c->CR2 &= ~kCr2TransferFields;
    return HAL_OK;
  }
  return WaitFlag(h, I2C_ISR_TC, tickstart, timeout);
}

HAL_StatusTypeDef BeginTransfer(I2C_HandleTypeDef* h, HAL_I2C_StateTypeDef state, uint32_t tickstart,
                                uint32_t timeout) {
  if (h == nullptr || h->State != HAL_I2C_STATE_READY) return HAL_BUSY;
  const uint32_t busFreeTimeout = timeout < kBusFreeTimeoutMs ? timeout : kBusFreeTimeoutMs;
  if (WaitBusFree(h, tickstart, busFreeTimeout) != HAL_OK) return HAL_BUSY;
  h->State = state;
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  return HAL_OK;
}

HAL_StatusTypeDef Finish(I2C_HandleTypeDef* h, HAL_StatusTypeDef status) {
  if (status == HAL_OK) h->State = HAL_I2C_STATE_READY;
  return status;
}

// The register address bytes of a memory access, most significant first.
uint32_t MemAddressBytes(uint16_t memAddress, uint16_t memAddSize, uint8_t* out) {
  if (memAddSize == I2C_MEMADD_SIZE_16BIT) {
    out[0] = static_cast<uint8_t>(memAddress >> 8);
    out[1] = static_cast<uint8_t>(memAddress);
    return 2u;
  }
  out[0] = static_cast<uint8_t>(memAddress);
  return 1u;
}

}  // namespace

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
  if (hi2c == nullptr || hi2c->Instance == nullptr) return HAL_ERROR;
  if (hi2c->State == HAL_I2C_STATE_RESET) HAL_I2C_MspInit(hi2c);
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef* i2c = hi2c->Instance;

  i2c->CR1 &= ~I2C_CR1_PE;
  const uint32_t timing = hi2c->Init.Timing & 0xF0FFFFFFu;
  i2c->TIMINGR = timing;
  // Own address 1: disabled while it is changed, enabled only when there is one.
  i2c->OAR1 = 0u;
  if (hi2c->Init.OwnAddress1 != 0u) {
    if (hi2c->Init.AddressingMode == I2C_ADDRESSINGMODE_10BIT) {
      i2c->OAR1 = I2C_OAR1_OA1EN | I2C_OAR1_OA1MODE | (hi2c->Init.OwnAddress1 & I2C_OAR1_OA1_Msk);
    } else {
      i2c->OAR1 = I2C_OAR1_OA1EN | (hi2c->Init.OwnAddress1 & 0xFEu);
    }
  }
  i2c->CR2 = 0u;
  i2c->OAR2 = 0u;
  i2c->OAR2 = hi2c->Init.DualAddressMode | (hi2c->Init.OwnAddress2 & I2C_OAR2_OA2_Msk) |
              ((hi2c->Init.OwnAddress2Masks & 7u) << 8);
  i2c->CR1 = hi2c->Init.GeneralCallMode | hi2c->Init.NoStretchMode;
  i2c->CR1 |= I2C_CR1_PE;

  // A peripheral without its clock reads back nothing.
  const uint32_t readBack = i2c->TIMINGR;
  if (readBack != timing) {
    hi2c->State = HAL_I2C_STATE_ERROR;
    return HAL_ERROR;
  }
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c) {}

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c, uint32_t AnalogFilter) {
  if (hi2c == nullptr || hi2c->State != HAL_I2C_STATE_READY) return HAL_BUSY;
  if ((AnalogFilter & ~I2C_CR1_ANFOFF) != 0u) return HAL_ERROR;
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef* i2c = hi2c->Instance;
  i2c->CR1 &= ~I2C_CR1_PE;
  i2c->CR1 = (i2c->CR1 & ~I2C_CR1_ANFOFF) | AnalogFilter;
  i2c->CR1 |= I2C_CR1_PE;
  const uint32_t readBack = i2c->CR1;
  hi2c->State = HAL_I2C_STATE_READY;
  return ((readBack & I2C_CR1_ANFOFF) == AnalogFilter && (readBack & I2C_CR1_PE) != 0u) ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint8_t* pData, uint16_t Size,
                                          uint32_t Timeout) {
  const uint32_t tickstart = HAL_GetTick();
  const HAL_StatusTypeDef s = BeginTransfer(hi2c, HAL_I2C_STATE_BUSY_TX, tickstart, Timeout);
  if (s != HAL_OK) return s;
  return Finish(hi2c, MasterPhase(hi2c, DevAddress, false, nullptr, 0u, pData, Size, true, tickstart, Timeout));
}

HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint8_t* pData, uint16_t Size,
                                         uint32_t Timeout) {
  const uint32_t tickstart = HAL_GetTick();
  const HAL_StatusTypeDef s = BeginTransfer(hi2c, HAL_I2C_STATE_BUSY_RX, tickstart, Timeout);
  if (s != HAL_OK) return s;
  return Finish(hi2c, MasterPhase(hi2c, DevAddress, true, nullptr, 0u, pData, Size, true, tickstart, Timeout));
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t* pData, uint16_t Size, uint32_t Timeout) {
  const uint32_t tickstart = HAL_GetTick();
  const HAL_StatusTypeDef s = BeginTransfer(hi2c, HAL_I2C_STATE_BUSY_TX, tickstart, Timeout);
  if (s != HAL_OK) return s;
  // Register address and data go out in one write phase.
  uint8_t address[2];
  const uint32_t n = MemAddressBytes(MemAddress, MemAddSize, address);
  return Finish(hi2c, MasterPhase(hi2c, DevAddress, false, address, n, pData, Size, true, tickstart, Timeout));
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                   uint16_t MemAddSize, uint8_t* pData, uint16_t Size, uint32_t Timeout) {
  const uint32_t tickstart = HAL_GetTick();
  const HAL_StatusTypeDef s = BeginTransfer(hi2c, HAL_I2C_STATE_BUSY_RX, tickstart, Timeout);
  if (s != HAL_OK) return s;
  uint8_t address[2];
  const uint32_t n = MemAddressBytes(MemAddress, MemAddSize, address);
  // Register address without a STOP, then a repeated START for the read.
  HAL_StatusTypeDef phase = MasterPhase(hi2c, DevAddress, false, address, n, nullptr, 0u, false, tickstart, Timeout);
  if (phase != HAL_OK) return phase;
  phase = MasterPhase(hi2c, DevAddress, true, nullptr, 0u, pData, Size, true, tickstart, Timeout);
  return Finish(hi2c, phase);
}

void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef* hi2c) {
  I2C_TypeDef* i2c = hi2c->Instance;
  const uint32_t isr = i2c->ISR;
  uint32_t clear = 0u;
  if ((isr & I2C_ISR_BERR) != 0u) {
    hi2c->ErrorCode |= HAL_I2C_ERROR_BERR;
    clear |= I2C_ICR_BERRCF;
  }
  if ((isr & I2C_ISR_OVR) != 0u) {
    hi2c->ErrorCode |= HAL_I2C_ERROR_OVR;
    clear |= I2C_ICR_OVRCF;
  }
  if ((isr & I2C_ISR_ARLO) != 0u) {
    hi2c->ErrorCode |= HAL_I2C_ERROR_ARLO;
    clear |= I2C_ICR_ARLOCF;
  }
  if (clear != 0u) i2c->ICR = clear;
}
