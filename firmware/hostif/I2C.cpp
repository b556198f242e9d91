#include "I2C.h"

#include "Crc32.h"
#include "core/Timers.h"
#include "core/Version.h"
#include "serial/KeyMultipliers.h"
#include "supervision/WatchdogState.h"

I2C_Slave_EEPromData_t I2C_Slave_EEPromData = {};
volatile uint8_t EETriggerData = 0;

I2C_HandleTypeDef hi2c_Bus_D = {};
volatile uint8_t SecurityWriteEnable = 0;
volatile uint32_t SecureKeyForTimeOut = 0;

namespace {

constexpr uint32_t kListenInterrupts = I2C_CR1_ADDRIE | I2C_CR1_STOPIE | I2C_CR1_NACKIE | I2C_CR1_ERRIE;
constexpr uint32_t kCr2TransferFields =
    I2C_CR2_SADD_Msk | I2C_CR2_HEAD10R | I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_RD_WRN;
constexpr uint32_t kErrorFlags = I2C_ISR_BERR | I2C_ISR_ARLO | I2C_ISR_OVR;

// Waits for the independent watchdog.
[[noreturn]] void StopHere(void) {
  for (;;) {
    __WFI();
  }
}

void ClearImage(void) {
  for (uint32_t i = 0; i < 256u; ++i) I2C_Slave_EEPromData.Data[i] = 0u;
}

inline __attribute__((always_inline)) void PutBigEndian32(uint8_t offset, uint32_t value) {
  I2C_Slave_EEPromData.Data[offset] = static_cast<uint8_t>(value >> 24);
  I2C_Slave_EEPromData.Data[static_cast<uint8_t>(offset + 1u)] = static_cast<uint8_t>(value >> 16);
  I2C_Slave_EEPromData.Data[static_cast<uint8_t>(offset + 2u)] = static_cast<uint8_t>(value >> 8);
  I2C_Slave_EEPromData.Data[static_cast<uint8_t>(offset + 3u)] = static_cast<uint8_t>(value);
}

void ApplyInit(I2C_HandleTypeDef* hi2c, I2C_TypeDef* instance, uint32_t ownAddress) {
  hi2c->Instance = instance;
  hi2c->Init.Timing = kI2cTiming;
  hi2c->Init.OwnAddress1 = ownAddress;
  hi2c->Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  hi2c->Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  hi2c->Init.OwnAddress2 = 0xFFu;
  hi2c->Init.OwnAddress2Masks = I2C_OA2_NOMASK;
  hi2c->Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  hi2c->Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
}

// The key's life has run out when its timer reads 0, also before the main
// loop (busy with a long action) has come round to withdraw it.
inline __attribute__((always_inline)) bool KeyLifeOver() { return I2CSecureKeyTimer == 0; }
inline __attribute__((always_inline)) bool Unlocked() { return SecurityWriteEnable != 0u && !KeyLifeOver(); }

inline __attribute__((always_inline)) RegisterAccess AccessOf(uint8_t offset) {
  if (offset < kFirstWritableOffset) return RegisterAccess::ReadOnly;
  if (offset == RegRebootRequest || offset == RegKernelTimeOut) return RegisterAccess::Protected;
  return RegisterAccess::Writable;
}

inline __attribute__((always_inline)) void RaiseTrigger(uint8_t bit) {
  EETriggerData = static_cast<uint8_t>(EETriggerData | bit);
}

// The offset actions; the engine runs them in line (the named callbacks
// below are the same code, for everyone else).
inline __attribute__((always_inline)) void IssueKey(uint8_t offset) {
  const uint32_t t = HAL_GetTick();
  const uint32_t key = t != 0u ? t * kResetKeyMultiplier : kResetKeyMultiplier;
  SecureKeyForTimeOut = key;
  PutBigEndian32(offset, key);
  I2CSecureKeyTimer = kSecureKeyLifeMs;
}

inline __attribute__((always_inline)) void PublishWatchdogState(uint8_t offset) {
  I2C_Slave_EEPromData.Data[offset] = MainWatchDogActive;
  PutBigEndian32(static_cast<uint8_t>(offset + 1u), static_cast<uint32_t>(MainWatchDogKernelTimer));
  I2CSecureKeyTimer = kSecureKeyLifeMs;
}

inline __attribute__((always_inline)) void CheckKeyAnswer(uint8_t offset) {
  const volatile uint8_t* d = I2C_Slave_EEPromData.Data;
  const uint8_t first = static_cast<uint8_t>(offset - 3u);
  const uint32_t v = (static_cast<uint32_t>(d[first]) << 24) | (static_cast<uint32_t>(d[first + 1u]) << 16) |
                     (static_cast<uint32_t>(d[first + 2u]) << 8) | d[offset];
  const uint32_t key = SecureKeyForTimeOut;
  if (key != 0u && v == key && !KeyLifeOver()) SecurityWriteEnable = 1u;
}

// A data byte from the host for offset o: stored under its access class
// (AccessOf), then the offset's action. The key's last byte and the command
// registers are looked at first: theirs are the longest actions.
inline __attribute__((always_inline)) void StoreHostByte(uint8_t o, uint8_t byte) {
  volatile uint8_t* const d = I2C_Slave_EEPromData.Data;
  if (o == RegSecureKeyAnswerLast) {
    d[o] = byte;
    CheckKeyAnswer(RegSecureKeyAnswerLast);
    return;
  }
  static_assert(RegRebootRequest < RegStoreReset && RegKernelTimeOut < RegStoreReset, "176 on: no protected offset");
  if (o >= RegStoreReset) {
    d[o] = byte;
    // 176-178 raise three triggers in a row, 192 its own; while unlocked.
    static_assert(TrigWatchdogControl == TrigStoreReset << 1 && TrigPowerCycle == TrigStoreReset << 2,
                  "the triggers of 176-178 in a row");
    uint8_t bit;
    if (o <= RegPowerCycle) {
      bit = static_cast<uint8_t>(TrigStoreReset << (o - RegStoreReset));
    } else if (o == RegServiceCommand) {
      bit = TrigServiceCommand;
    } else {
      return;
    }
    if (Unlocked()) RaiseTrigger(bit);
    return;
  }
  if (o < kFirstWritableOffset) return;                  // read-only
  if (o == RegRebootRequest || o == RegKernelTimeOut) {  // protected
    if (!Unlocked()) return;
    d[o] = byte;
    RaiseTrigger(o == RegRebootRequest ? TrigRebootRequest : TrigKernelTimeOut);
    return;
  }
  d[o] = byte;
  if (o == RegBootProgress) {
    RaiseTrigger(TrigBootProgress);
  } else if (o == RegPlanedRebootReason) {
    I2CPlanedRebootReasonTimer = kPlanedRebootReasonLifeMs;
  }
}

// The transaction in progress is abandoned: no byte of it is taken or sent
// later, and the slave keeps listening for the next one.
void AbandonTransfer(I2C_TypeDef* i2c) {
  i2c->CR1 = (i2c->CR1 & ~(I2C_CR1_TXIE | I2C_CR1_RXIE)) | I2C_CR1_ADDRIE | I2C_CR1_STOPIE | I2C_CR1_ERRIE;
  if ((i2c->ISR & I2C_ISR_RXNE) != 0u) {
    const uint32_t stale = i2c->RXDR;
    static_cast<void>(stale);
  }
  i2c->ISR = I2C_ISR_TXE;
}

}  // namespace

// ------------------------------------------------------------------ the image

RegisterAccess RegisterAccessOf(uint8_t offset) { return AccessOf(offset); }

void I2C_EE_Data_Init(I2C_HandleTypeDef* hi2c) {
  I2C_Slave_EEPromData.Handle = hi2c;
  I2C_Slave_EEPromData.Offset = 0u;
  I2C_Slave_EEPromData.XferState = kXferIdle;
  ClearImage();
}

uint32_t SetEEPromStaticData(void) {
  ClearImage();
  volatile uint8_t* d = I2C_Slave_EEPromData.Data;
  for (const IdFixedByte& fixed : kIdFixedBytes) d[fixed.offset] = fixed.value;
  for (uint32_t i = 0; i < kIdVersionTextMax && SW_Version[i] != '\0' && SW_Version[i] != ' '; ++i) {
    d[kIdVersionTextOffset + i] = static_cast<uint8_t>(SW_Version[i]);
  }
  d[kIdVersionMajorOffset] = SW_Ver_No;
  d[kIdVersionMinorOffset] = SW_Ver_Idx;
  d[kIdCountOffset] = kIdBlockCountedBytes;
  uint8_t block[kIdCrcOffset];
  for (uint32_t i = 0; i < kIdCrcOffset; ++i) block[i] = d[i];
  const uint32_t crc = calculateCrc32(block, kIdCrcOffset);
  PutBigEndian32(kIdCrcOffset, crc);
  return crc;
}

uint8_t GetVirtualEEPromData(uint8_t pos) { return I2C_Slave_EEPromData.Data[pos]; }

void SetVirtualEEPromData(uint8_t pos, uint32_t value) { I2C_Slave_EEPromData.Data[pos] = static_cast<uint8_t>(value); }

volatile uint8_t& IsTrigger(void) { return EETriggerData; }

// ------------------------------------------------------------------ set-up

void I2C_Slave_Init(I2C_HandleTypeDef* hi2c, I2C_TypeDef* instance) {
  // Every start and every re-initialisation begins locked, with no key and
  // no announced reason pending (the window was just cleared).
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  SecurityWriteEnable = 0u;
  SecureKeyForTimeOut = 0u;
  I2CSecureKeyTimer = kTimerStopped;
  I2CPlanedRebootReasonTimer = kTimerStopped;
  __set_PRIMASK(primask);
  ApplyInit(hi2c, instance, kHostSlaveAddress);
  if (HAL_I2C_Init(hi2c) != HAL_OK) StopHere();
  if (HAL_I2CEx_ConfigAnalogFilter(hi2c, I2C_ANALOGFILTER_ENABLE) != HAL_OK) StopHere();
  hi2c->Instance->CR1 |= kListenInterrupts;
}

uint8_t MX_I2C_Init(I2C_HandleTypeDef* hi2c, I2C_TypeDef* instance) {
  ApplyInit(hi2c, instance, 0u);
  if (HAL_I2C_Init(hi2c) != HAL_OK) Error_I2C_Handler();
  if (HAL_I2CEx_ConfigAnalogFilter(hi2c, I2C_ANALOGFILTER_ENABLE) != HAL_OK) StopHere();
  return 0u;
}

void Error_I2C_Handler(void) { StopHere(); }

HAL_StatusTypeDef I2CMasterSetup(I2C_HandleTypeDef* hi2c) {
  hi2c->Init.OwnAddress1 = 0u;
  return HAL_I2C_Init(hi2c);
}

void I2CSlaveSetup(I2C_HandleTypeDef* hi2c) {
  hi2c->Init.OwnAddress1 = kHostSlaveAddress;
  static_cast<void>(HAL_I2C_Init(hi2c));
  hi2c->Instance->CR1 |= kListenInterrupts | I2C_CR1_RXIE;
}

// ------------------------------------------------------------------ interrupt

namespace {

// The event flags ISR[5:1] and their interrupt enables CR1[5:1] share their
// bit positions, so one AND gives the events that count.
constexpr uint32_t kEventFlags = I2C_ISR_TXIS | I2C_ISR_RXNE | I2C_ISR_ADDR | I2C_ISR_NACKF | I2C_ISR_STOPF;
// NOLINTBEGIN(misc-redundant-expression): the pairs are equal, which is the point
static_assert(I2C_ISR_TXIS == I2C_CR1_TXIE && I2C_ISR_RXNE == I2C_CR1_RXIE && I2C_ISR_ADDR == I2C_CR1_ADDRIE &&
                  I2C_ISR_NACKF == I2C_CR1_NACKIE && I2C_ISR_STOPF == I2C_CR1_STOPIE,
              "event flags and their enables at the same bits");
// NOLINTEND(misc-redundant-expression)

// Per entry: at most one of address match, received byte, byte requested;
// then NACK and STOP. No waiting: every step is a few register accesses.
// `isr` is the status register as read at entry.
inline __attribute__((always_inline)) void ServeEvents(I2C_TypeDef* i2c, uint32_t isr) {
  const uint32_t cr1 = i2c->CR1;
  const uint32_t due = isr & cr1 & kEventFlags;
  const bool stop = (due & I2C_ISR_STOPF) != 0u;

  // An address match holds the clock until it is served, so a STOP seen
  // together with it ends the previous transaction: serve that STOP first and
  // leave the new transaction to the next entry (the line stays raised).
  const bool addressMatch = (due & I2C_ISR_ADDR) != 0u;
  const bool newTransactionWaits = addressMatch && stop;

  if (addressMatch && !newTransactionWaits) {
    if ((isr & I2C_ISR_DIR) != 0u) {
      i2c->CR1 = cr1 | I2C_CR1_TXIE | kListenInterrupts;
      i2c->ISR = I2C_ISR_TXE;  // a byte left over from an earlier read is not sent
    } else {
      i2c->CR1 = cr1 | I2C_CR1_RXIE | kListenInterrupts;
    }
    I2C_Slave_EEPromData.XferState = kXferWaitOffset;
    i2c->ICR = I2C_ICR_ADDRCF;
  } else if ((due & I2C_ISR_RXNE) != 0u) {
    const uint8_t byte = static_cast<uint8_t>(i2c->RXDR);
    if (I2C_Slave_EEPromData.XferState == kXferWaitOffset) {
      I2C_Slave_EEPromData.Offset = byte;
      I2C_Slave_EEPromData.XferState = kXferOffsetReceived;
    } else {
      const uint8_t o = I2C_Slave_EEPromData.Offset;
      StoreHostByte(o, byte);
      I2C_Slave_EEPromData.Offset = static_cast<uint8_t>(o + 1u);
      I2C_Slave_EEPromData.XferState = kXferDataWritten;
    }
  } else if ((due & I2C_ISR_TXIS) != 0u) {
    const uint8_t o = I2C_Slave_EEPromData.Offset;
    if (o == RegSecureKey) IssueKey(RegSecureKey);
    if (o == RegWatchdogState) PublishWatchdogState(RegWatchdogState);
    I2C_Slave_EEPromData.Offset = static_cast<uint8_t>(o + 1u);
    i2c->TXDR = I2C_Slave_EEPromData.Data[o];
  }

  if ((due & I2C_ISR_NACKF) != 0u) i2c->ICR = I2C_ICR_NACKCF;  // the normal end of a read; the STOP follows

  if (stop) {
    i2c->ICR = newTransactionWaits ? I2C_ICR_STOPCF : (I2C_ICR_STOPCF | I2C_ICR_ADDRCF);
    i2c->CR1 &= ~(I2C_CR1_TXIE | I2C_CR1_RXIE | I2C_CR1_NACKIE | I2C_CR1_STOPIE | I2C_CR1_ERRIE);
    i2c->CR2 &= ~kCr2TransferFields;
    i2c->ISR = I2C_ISR_TXE;  // the byte fetched ahead is not sent
    I2C_Slave_EEPromData.XferState = kXferWaitOffset;
  }
}

}  // namespace

// The status register is read once here; the engine serves what it showed.
extern "C" void I2C1_IRQHandler(void) {
  I2C_HandleTypeDef* hi2c = I2C_Slave_EEPromData.Handle;
  if (hi2c == nullptr) return;
  I2C_TypeDef* i2c = hi2c->Instance;
  const uint32_t isr = i2c->ISR;
  if ((isr & kErrorFlags) != 0u) {
    HAL_I2C_ER_IRQHandler(hi2c);
    AbandonTransfer(i2c);
    return;
  }
  ServeEvents(i2c, isr);
}

void I2C_EEProm_Handler(I2C_HandleTypeDef* hi2c) {
  I2C_TypeDef* i2c = hi2c->Instance;
  ServeEvents(i2c, i2c->ISR);
}

// ------------------------------------------------------------------ offset actions

void I2CReadMark1Callback(uint8_t offset) { IssueKey(offset); }

void I2CReadMark2Callback(uint8_t offset) { PublishWatchdogState(offset); }

void I2CWriteMark1Callback(uint8_t offset) { CheckKeyAnswer(offset); }

// Called by the main loop when I2CSecureKeyTimer has run out. The interrupt
// may have issued a fresh key just now (timer re-armed): that one stays.
void ClearSecureKeyForTimeOut(void) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  if (I2CSecureKeyTimer <= 0) {
    I2CSecureKeyTimer = kTimerStopped;
    SecureKeyForTimeOut = 0u;
    SecurityWriteEnable = 0u;
  }
  __set_PRIMASK(primask);
}

// Called by the main loop when I2CPlanedRebootReasonTimer has run out; a
// reason the host has just written again (timer re-armed) stays.
void ClearPlanedRebootReason(void) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  if (I2CPlanedRebootReasonTimer <= 0) {
    I2CPlanedRebootReasonTimer = kTimerStopped;
    I2C_Slave_EEPromData.Data[RegPlanedRebootReason] = 0u;
  }
  __set_PRIMASK(primask);
}
