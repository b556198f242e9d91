#include "PWM.h"

#include "DebugGPIO.h"
#include "IWDG.h"
#include "RetryLadder.h"
#include "System.h"
#include "Timers.h"
#include "monitoring/RealTimeClock.h"
#include "stm32f0xx_hal_msp.h"
#include "store/RestartReason.h"

TIM_HandleTypeDef TimHandle = {};

namespace {
uint8_t sel = 1;  // pulse counter; its lowest bit is shown on LD13

constexpr uint32_t kCounterClockHz = 16000000u;
constexpr int32_t kOnPhaseMs = 500;     // RgbTimer: the LED lit
constexpr int32_t kPulseWaitMs = 1000;  // RgbTimeOutTimer: no pulse for so long, the loop blinks

// A timer operation that failed six times: restart reason, then the PWM
// fault handler waits for the watchdog.
[[noreturn]] void PwmFailed(void) {
  StoreRestartReason(kRestartLedTimerSetup);
  if (DebugGPIOEnabled) SetDebugGPIO_PWM_ERR(1);
  WaitForRestart();
}

template <typename Attempt>
void UnderLadder(Attempt attempt) {
  if (!RunRetryLadder(attempt, PWMErrHdlCnt)) PwmFailed();
}
}  // namespace

// TIM2 clock, GPIOA and GPIOB clocks; PA1-PA3 in alternate function 2.
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim) {
  if (htim->Instance != TIM2) return;
  RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
  const uint32_t settle = RCC->APB1ENR;  // the clock is on before the timer is touched
  static_cast<void>(settle);
  PortClockEnable(GPIOA);
  PortClockEnable(GPIOB);
  GPIO_InitTypeDef init = {};
  init.Pin = GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3;
  init.Mode = GPIO_MODE_AF_PP;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_HIGH;
  init.Alternate = GPIO_AF2_TIM2;
  HAL_GPIO_Init(GPIOA, &init);
}

void PwmT2Init(void) {
  if (DebugGPIOEnabled) SetDebugGPIO_PWM_ERR(0);
  TimHandle.Instance = TIM2;
  TimHandle.Init.Prescaler = SystemCoreClock / kCounterClockHz - 1u;
  TimHandle.Init.Period = kPwmPeriodCounts - 1u;
  TimHandle.Init.CounterMode = TIM_COUNTERMODE_UP;
  TimHandle.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  TimHandle.Init.RepetitionCounter = 0u;
  UnderLadder([] { return HAL_TIM_PWM_Init(&TimHandle); });
  ConfigPwmChan(&TimHandle, TIM_CHANNEL_2, 0u);
  ConfigPwmChan(&TimHandle, TIM_CHANNEL_3, 0u);
  ConfigPwmChan(&TimHandle, TIM_CHANNEL_4, 0u);
}

void ConfigPwmChan(TIM_HandleTypeDef* htim, uint32_t channel, uint8_t brightness) {
  TIM_OC_InitTypeDef config = {};
  config.OCMode = TIM_OCMODE_PWM1;
  config.OCPolarity = TIM_OCPOLARITY_LOW;
  config.Pulse = static_cast<uint32_t>(brightness) * (kPwmPeriodCounts - 1u) / 255u;
  UnderLadder([htim, &config, channel] { return HAL_TIM_PWM_ConfigChannel(htim, &config, channel); });
}

void StartPwmChan(TIM_HandleTypeDef* htim, uint32_t channel) {
  UnderLadder([htim, channel] { return HAL_TIM_PWM_Start(htim, channel); });
}

void WriteLedRGB(uint32_t color) {
  ConfigPwmChan(&TimHandle, TIM_CHANNEL_2, static_cast<uint8_t>(color >> 16));
  ConfigPwmChan(&TimHandle, TIM_CHANNEL_3, static_cast<uint8_t>(color >> 8));
  ConfigPwmChan(&TimHandle, TIM_CHANNEL_4, static_cast<uint8_t>(color));
  StartPwmChan(&TimHandle, TIM_CHANNEL_2);
  StartPwmChan(&TimHandle, TIM_CHANNEL_3);
  StartPwmChan(&TimHandle, TIM_CHANNEL_4);
}

// The pin interrupt is held off at the interrupt controller for the whole
// step, the timers tested again inside (a pulse just before may have started
// an on phase), and let on again only if it was on: a masking the caller made
// (the supervisor's own host reset) stays.
bool LedBlinkStep(void) {
  if (RgbTimer != 0 && RgbTimeOutTimer != 0) return false;
  const bool wasEnabled = (NVIC->ISER & (1u << EXTI4_15_IRQn)) != 0u;
  if (wasEnabled) HAL_NVIC_DisableIRQ(EXTI4_15_IRQn);
  bool dark = false;
  if (RgbTimer == 0) {
    WriteLedRGB(kColorDark);
    RgbTimer = kTimerStopped;
    RgbTimeOutTimer = kPulseWaitMs;
    dark = true;
  } else if (RgbTimeOutTimer == 0) {
    HandleClock(2);  // no pulse for 1000 ms: the time of day goes on by the LED rhythm
    WriteLedRGB(BlinkColor);
    RgbTimer = kOnPhaseMs;
    RgbTimeOutTimer = kPulseWaitMs;
  }
  if (wasEnabled) HAL_NVIC_EnableIRQ(EXTI4_15_IRQn);
  return dark;
}

void ClockPulse(void) {
  SetLed_LD13(sel & 1u);
  sel = static_cast<uint8_t>(sel + 1u);
  if (ColorState == 1u) {
    BlinkColor = kColorGreen;
    BackupColor = kColorGreen;
    ColorState = 2u;
    WriteLedRGB(kColorGreen);
  } else {
    WriteLedRGB(BlinkColor);
  }
  HandleClock(1);
  RgbTimer = kOnPhaseMs;
  RgbTimeOutTimer = kPulseWaitMs;
}
