// Our HAL-shaped I2C operations: peripheral set-up, the analog filter, polled
// master transfers with time-outs, and the recording of error flags. Written
// against the I2C registers of stm32f05x.h only.
//
// Device addresses are passed in 8-bit form (7-bit address << 1), as the
// board's documents give them.
#pragma once
#include <stdint.h>

#include "hal.h"

typedef struct {
  uint32_t Timing;            // TIMINGR value
  uint32_t OwnAddress1;       // 8-bit form; 0 = no own address
  uint32_t AddressingMode;    // I2C_ADDRESSINGMODE_7BIT
  uint32_t DualAddressMode;   // I2C_DUALADDRESS_DISABLE / ENABLE
  uint32_t OwnAddress2;       // 8-bit form
  uint32_t OwnAddress2Masks;  // I2C_OA2_NOMASK ...
  uint32_t GeneralCallMode;   // I2C_GENERALCALL_DISABLE / ENABLE
  uint32_t NoStretchMode;     // I2C_NOSTRETCH_DISABLE / ENABLE
} I2C_InitTypeDef;

typedef enum {
  HAL_I2C_STATE_RESET = 0x00u,  // never initialised: the next HAL_I2C_Init runs HAL_I2C_MspInit
  HAL_I2C_STATE_READY = 0x20u,
  HAL_I2C_STATE_BUSY = 0x24u,
  HAL_I2C_STATE_BUSY_TX = 0x21u,
  HAL_I2C_STATE_BUSY_RX = 0x22u,
  HAL_I2C_STATE_ERROR = 0xE0u
} HAL_I2C_StateTypeDef;

#define HAL_I2C_ERROR_NONE 0x00u
#define HAL_I2C_ERROR_BERR 0x01u
#define HAL_I2C_ERROR_ARLO 0x02u
#define HAL_I2C_ERROR_AF 0x04u  // not acknowledged
#define HAL_I2C_ERROR_OVR 0x08u
#define HAL_I2C_ERROR_TIMEOUT 0x20u
#define HAL_I2C_ERROR_SIZE 0x40u

typedef struct {
  I2C_TypeDef* Instance;
  I2C_InitTypeDef Init;
  volatile HAL_I2C_StateTypeDef State;
  volatile uint32_t ErrorCode;
} I2C_HandleTypeDef;

#define I2C_ADDRESSINGMODE_7BIT 0x1u
#define I2C_ADDRESSINGMODE_10BIT 0x2u
#define I2C_DUALADDRESS_DISABLE 0x0u
#define I2C_DUALADDRESS_ENABLE I2C_OAR2_OA2EN
#define I2C_OA2_NOMASK 0x0u
#define I2C_GENERALCALL_DISABLE 0x0u
#define I2C_GENERALCALL_ENABLE I2C_CR1_GCEN
#define I2C_NOSTRETCH_DISABLE 0x0u
#define I2C_NOSTRETCH_ENABLE I2C_CR1_NOSTRETCH
#define I2C_ANALOGFILTER_ENABLE 0x0u
#define I2C_ANALOGFILTER_DISABLE I2C_CR1_ANFOFF
#define I2C_MEMADD_SIZE_8BIT 0x1u
#define I2C_MEMADD_SIZE_16BIT 0x2u

// Disables the peripheral, applies Init (timing, own addresses, general call,
// clock stretching; CR1 is rewritten, so every interrupt source is off) and
// enables it again. HAL_I2C_MspInit runs on the first initialisation of a
// handle. HAL_ERROR when the peripheral does not take the timing (no clock).
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c);  // board hook (pins, clock, interrupt)
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c, uint32_t AnalogFilter);

// Polled master transfers. Timeout in ms for the whole transfer. HAL_ERROR with
// HAL_I2C_ERROR_AF when a byte was not acknowledged, HAL_I2C_ERROR_BERR/ARLO
// on bus faults, HAL_TIMEOUT when a flag did not come in time, HAL_BUSY when
// the handle is taken or another master keeps the bus for more than 25 ms.
HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint8_t* pData, uint16_t Size,
                                          uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint8_t* pData, uint16_t Size,
                                         uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t* pData, uint16_t Size, uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                   uint16_t MemAddSize, uint8_t* pData, uint16_t Size, uint32_t Timeout);

// Records and clears the bus error, arbitration loss and overrun flags found
// set (in ErrorCode). Touches nothing else.
void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef* hi2c);
