// Independent watchdog, clocked by the 40 kHz LSI.
#include "hal.h"

namespace {
// Prescaler and reload reach the LSI domain within a few LSI periods (~150 us).
constexpr uint32_t kUpdateTimeoutMs = 2u;

bool WaitUpdates(uint32_t mask) {
  const uint32_t start = HAL_GetTick();
  while ((IWDG->SR & mask) != 0u) {
    if ((HAL_GetTick() - start) > kUpdateTimeoutMs) return false;
  }
  return true;
}
}  // namespace

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  RCC->CSR |= RCC_CSR_LSION;
  const uint32_t start = HAL_GetTick();
  while ((RCC->CSR & RCC_CSR_LSIRDY) == 0u) {
    if ((HAL_GetTick() - start) > kUpdateTimeoutMs) return HAL_TIMEOUT;
  }
  hiwdg->Instance->KR = IWDG_KEY_WRITE_ACCESS;
  hiwdg->Instance->PR = hiwdg->Init.Prescaler & 7u;
  hiwdg->Instance->RLR = hiwdg->Init.Reload & 0xFFFu;
  uint32_t mask = IWDG_SR_PVU | IWDG_SR_RVU;
  if (hiwdg->Init.Window != IWDG_WINDOW_DISABLE) {
    hiwdg->Instance->WINR = hiwdg->Init.Window & 0xFFFu;
    mask |= IWDG_SR_WVU;
  }
  return WaitUpdates(mask) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_IWDG_Start(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  hiwdg->Instance->KR = IWDG_KEY_ENABLE;
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}
