// The host register window: a 256-byte image that the host reads and writes
// like a small serial EEPROM at 7-bit address 0x28 on its I2C bus (I2C1),
// served by the slave engine in the I2C1 interrupt. Host writes reach the
// main loop as bits of EETriggerData. Also the master/slave switch of I2C1
// and the set-up of the sensor bus I2C2.
#pragma once
#include <stdint.h>

#include "hal_i2c.h"

// ------------------------------------------------------------------ the image
struct I2C_Slave_EEPromData_t {
  volatile uint8_t Offset;      // register offset of the engine; wraps 255 -> 0
  volatile uint8_t Data[256];   // the register window
  volatile uint8_t XferState;   // 0 after init, 1 wait for offset, 2 offset received, 3 data written
  I2C_HandleTypeDef* Handle;    // the handle the I2C1 interrupt serves
};
extern I2C_Slave_EEPromData_t I2C_Slave_EEPromData;

// Raised by host writes in the interrupt, cleared by the main loop (interrupt masked).
extern volatile uint8_t EETriggerData;
constexpr uint8_t TrigBootProgress = 0x01u;     // 129 written
constexpr uint8_t TrigRebootRequest = 0x02u;    // 130 written, unlocked
constexpr uint8_t TrigKernelTimeOut = 0x04u;    // 160 written, unlocked
constexpr uint8_t TrigStoreReset = 0x08u;       // 176 written, unlocked
constexpr uint8_t TrigWatchdogControl = 0x10u;  // 177 written, unlocked
constexpr uint8_t TrigPowerCycle = 0x20u;       // 178 written, unlocked
constexpr uint8_t TrigServiceCommand = 0x40u;   // 192 written, unlocked

// ------------------------------------------------------------------ register map
// Offsets 0-127 are read-only for the host, 130 and 160 are protected (stored
// only while unlocked), everything else is writable. Multi-byte registers are
// big-endian.
constexpr uint8_t StaticIdBlock = 0;            // 0-26: identification block with CRC-32
constexpr uint8_t kStaticIdBlockLength = 27;
constexpr uint8_t kFirstWritableOffset = 128;
constexpr uint8_t RegResetCause = 128;
constexpr uint8_t RegBootProgress = 129;
constexpr uint8_t RegRebootRequest = 130;       // protected
constexpr uint8_t RegLastRebootReason = 131;
constexpr uint8_t RegPlanedRebootReason = 132;
constexpr uint8_t RegUptimeBeforeReboot = 133;
constexpr uint8_t RegSecureKey = 144;           // 144-147, issued when 144 is read
constexpr uint8_t RegSecureKeyAnswer = 148;     // 148-151, checked when 151 is written
constexpr uint8_t RegSecureKeyAnswerLast = 151;
constexpr uint8_t RegKernelTimeOut = 160;       // protected
constexpr uint8_t RegStoreReset = 176;
constexpr uint8_t RegWatchdogControl = 177;
constexpr uint8_t RegPowerCycle = 178;
constexpr uint8_t RegServiceCommand = 192;
constexpr uint8_t RegDiagnostics = 192;         // 192-207, snapshot of service command 0x10
constexpr uint8_t RegWatchdogState = 251;       // refreshed with 252-255 when 251 is read
constexpr uint8_t RegKernelTimer = 252;         // 252-255

enum class RegisterAccess : uint8_t { ReadOnly, Protected, Writable };
RegisterAccess RegisterAccessOf(uint8_t offset);

// Identification block contents.
constexpr uint8_t kIdBlockCountedBytes = 22;
constexpr uint8_t kIdVersionTextOffset = 3;
constexpr uint8_t kIdVersionTextMax = 10;
constexpr uint8_t kIdCrcOffset = 23;

void I2C_EE_Data_Init(I2C_HandleTypeDef* hi2c);
uint32_t SetEEPromStaticData(void);
uint8_t GetVirtualEEPromData(uint8_t pos);
void SetVirtualEEPromData(uint8_t pos, uint32_t value);
volatile uint8_t& IsTrigger(void);

// ------------------------------------------------------------------ slave engine
extern I2C_HandleTypeDef hi2c_Bus_D;  // I2C1: host bus (slave; master for the clock read)
extern I2C_HandleTypeDef hi2c_Bus_B;  // I2C2: sensor bus (master)
extern volatile uint8_t SecurityWriteEnable;    // protected writes allowed while 1
extern volatile uint32_t SecureKeyForTimeOut;   // key in force; 0 = none

constexpr uint32_t kI2cTiming = 0x20303E5Du;    // about 100 kHz from a 48 MHz kernel clock
constexpr uint32_t kHostSlaveAddress = 0x50u;   // 8-bit form (7-bit 0x28)
constexpr int32_t kSecureKeyLifeMs = 2000;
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
