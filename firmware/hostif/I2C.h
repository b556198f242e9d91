// The host register window: a 256-byte image that the host reads and writes
// like a small serial EEPROM at 7-bit address 0x28 on its I2C bus (I2C1),
// served by the slave engine in the I2C1 interrupt. Host writes reach the
// main loop as bits of EETriggerData. Also the master/slave switch of I2C1
// and the master set-up that the sensor bus I2C2 uses (monitoring/SensorBus
// holds its handle).
#pragma once
#include <stdint.h>

#include "hal_i2c.h"
#include "hostif/I2CRegisterMap.h"

// ------------------------------------------------------------------ the image
struct I2C_Slave_EEPromData_t {
  volatile uint8_t Offset;     // register offset of the engine; wraps 255 -> 0
  volatile uint8_t Data[256];  // the register window
  volatile uint8_t XferState;  // kXferIdle ... kXferDataWritten
  I2C_HandleTypeDef* Handle;   // the handle the I2C1 interrupt serves
};
extern I2C_Slave_EEPromData_t I2C_Slave_EEPromData;
// XferState: where the engine is in the host's transaction.
constexpr uint8_t kXferIdle = 0u;            // after init
constexpr uint8_t kXferWaitOffset = 1u;      // addressed (or after a STOP): the next byte written is the offset
constexpr uint8_t kXferOffsetReceived = 2u;  // the offset is set, data bytes follow
constexpr uint8_t kXferDataWritten = 3u;     // at least one data byte stored

// Raised by host writes in the interrupt, cleared by the main loop (interrupt masked).
extern volatile uint8_t EETriggerData;
constexpr uint8_t TrigBootProgress = 0x01u;     // 129 written
constexpr uint8_t TrigRebootRequest = 0x02u;    // 130 written, unlocked
constexpr uint8_t TrigKernelTimeOut = 0x04u;    // 160 written, unlocked
constexpr uint8_t TrigStoreReset = 0x08u;       // 176 written, unlocked
constexpr uint8_t TrigWatchdogControl = 0x10u;  // 177 written, unlocked
constexpr uint8_t TrigPowerCycle = 0x20u;       // 178 written, unlocked
constexpr uint8_t TrigServiceCommand = 0x40u;   // 192 written, unlocked

enum class RegisterAccess : uint8_t { ReadOnly, Protected, Writable };
RegisterAccess RegisterAccessOf(uint8_t offset);

void I2C_EE_Data_Init(I2C_HandleTypeDef* hi2c);
uint32_t SetEEPromStaticData(void);
uint8_t GetVirtualEEPromData(uint8_t pos);
void SetVirtualEEPromData(uint8_t pos, uint32_t value);
volatile uint8_t& IsTrigger(void);

// ------------------------------------------------------------------ slave engine
extern I2C_HandleTypeDef hi2c_Bus_D;           // I2C1: host bus (slave; master for the clock read)
extern volatile uint8_t SecurityWriteEnable;   // protected writes allowed while 1
extern volatile uint32_t SecureKeyForTimeOut;  // key in force; 0 = none

constexpr uint32_t kI2cTiming = 0x20303E5Du;  // about 100 kHz from a 48 MHz kernel clock
constexpr int32_t kPlanedRebootReasonLifeMs = 10000;

void I2C_Slave_Init(I2C_HandleTypeDef* hi2c, I2C_TypeDef* instance);
uint8_t MX_I2C_Init(I2C_HandleTypeDef* hi2c, I2C_TypeDef* instance);
[[noreturn]] void Error_I2C_Handler(void);
HAL_StatusTypeDef I2CMasterSetup(I2C_HandleTypeDef* hi2c);
void I2CSlaveSetup(I2C_HandleTypeDef* hi2c);
extern "C" void I2C1_IRQHandler(void);
void I2C_EEProm_Handler(I2C_HandleTypeDef* hi2c);
void I2CReadMark1Callback(uint8_t offset);   // 144: issue a write-unlock key
void I2CReadMark2Callback(uint8_t offset);   // 251: publish the watchdog state
void I2CWriteMark1Callback(uint8_t offset);  // 151: check the key answer
void ClearSecureKeyForTimeOut(void);
void ClearPlanedRebootReason(void);
