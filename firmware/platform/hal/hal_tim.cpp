// Timer PWM operations, against the registers only.
#include "hal_tim.h"

namespace {

bool ValidChannel(uint32_t channel) { return channel <= TIM_CHANNEL_4 && (channel & 3u) == 0u; }

// CCMR1 holds channels 1 and 2, CCMR2 channels 3 and 4; each channel one byte.
FW_REG32& ModeRegister(TIM_TypeDef* tim, uint32_t index) { return index < 2u ? tim->CCMR1 : tim->CCMR2; }

FW_REG32& CompareRegister(TIM_TypeDef* tim, uint32_t index) {
  switch (index) {
    case 0u: return tim->CCR1;
    case 1u: return tim->CCR2;
    case 2u: return tim->CCR3;
    default: return tim->CCR4;
  }
}

bool UsableHandle(const TIM_HandleTypeDef* htim) {
  return htim != nullptr && htim->Instance != nullptr && htim->State == HAL_TIM_STATE_READY;
}

}  // namespace

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  if (htim->Init.Prescaler > 0xFFFFu || htim->Init.CounterMode != TIM_COUNTERMODE_UP) return HAL_ERROR;
  if (htim->State == HAL_TIM_STATE_RESET) HAL_TIM_PWM_MspInit(htim);
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef* tim = htim->Instance;
  uint32_t cr1 = tim->CR1;
  cr1 &= ~(TIM_CR1_CEN | TIM_CR1_DIR | TIM_CR1_CMS_Msk | TIM_CR1_CKD_Msk | TIM_CR1_ARPE);
  cr1 |= (htim->Init.ClockDivision & TIM_CR1_CKD_Msk) | (htim->Init.AutoReloadPreload & TIM_CR1_ARPE);
  tim->CR1 = cr1;
  tim->ARR = htim->Init.Period;
  tim->PSC = htim->Init.Prescaler;
  tim->EGR = TIM_EGR_UG;  // prescaler and period loaded, counter at 0
  // A timer without its clock reads back nothing.
  const uint32_t readBack = tim->ARR;
  if (readBack != htim->Init.Period) {
    htim->State = HAL_TIM_STATE_ERROR;
    return HAL_ERROR;
  }
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim) { static_cast<void>(htim); }

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
  if (!UsableHandle(htim) || sConfig == nullptr || !ValidChannel(Channel)) return HAL_ERROR;
  if ((sConfig->OCMode & ~TIM_CCMR_OCM_Msk) != 0u || sConfig->OCPolarity > TIM_OCPOLARITY_LOW) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef* tim = htim->Instance;
  const uint32_t index = Channel / 4u;
  tim->CCER &= ~TIM_CCER_CCE(index);  // output off while it is changed
  const uint32_t shift = (index & 1u) * 8u;
  FW_REG32& ccmr = ModeRegister(tim, index);
  uint32_t mode = ccmr;
  mode &= ~((TIM_CCMR_CCS_Msk | TIM_CCMR_OCFE | TIM_CCMR_OCPE | TIM_CCMR_OCM_Msk | TIM_CCMR_OCCE) << shift);
  mode |= (sConfig->OCMode | TIM_CCMR_OCPE | (sConfig->OCFastMode & TIM_CCMR_OCFE)) << shift;
  ccmr = mode;
  uint32_t ccer = tim->CCER;
  ccer &= ~(TIM_CCER_CCP(index) | TIM_CCER_CCNP(index));
  if (sConfig->OCPolarity == TIM_OCPOLARITY_LOW) ccer |= TIM_CCER_CCP(index);
  tim->CCER = ccer;
  CompareRegister(tim, index) = sConfig->Pulse;
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel) {
  if (!UsableHandle(htim) || !ValidChannel(Channel)) return HAL_ERROR;
  TIM_TypeDef* tim = htim->Instance;
  tim->CCER |= TIM_CCER_CCE(Channel / 4u);
  tim->CR1 |= TIM_CR1_CEN;
  return HAL_OK;
}
