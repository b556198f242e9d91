#include "IWDG.h"

#include "DebugGPIO.h"

IWDG_HandleTypeDef IWDGHandle = {};
uint8_t IWDGEnabled = 0;
uint8_t IWDGResetDetected = 0;
uint16_t PWMErrHdlCnt = 0;
uint16_t SysClkErrHdlCnt = 0;
uint16_t SysTickErrHdlCnt = 0;
uint16_t UartRxErrHdlCnt = 0;
uint16_t UartRxReInitCnt = 0;

void InitIWDG(uint32_t prescaler, uint32_t reload) {
  if ((RCC->CSR & RCC_CSR_IWDGRSTF) != 0u) {
    IWDGResetDetected = 1;
    RCC->CSR |= RCC_CSR_RMVF;  // clears every reset-cause flag
  } else {
    IWDGResetDetected = 0;
  }
  if (DebugGPIOEnabled) SetDebugGPIO_IWDG_ERR(IWDGResetDetected);

  IWDGHandle.Instance = IWDG;
  IWDGHandle.Init.Prescaler = prescaler;
  IWDGHandle.Init.Reload = reload & 0xFFFu;
  IWDGHandle.Init.Window = IWDG_WINDOW_DISABLE;  // refresh at any counter value
  (void)HAL_IWDG_Init(&IWDGHandle);
  (void)HAL_IWDG_Start(&IWDGHandle);
  IWDGEnabled = 1;
}

void RefreshIWDG(void) { (void)HAL_IWDG_Refresh(&IWDGHandle); }
