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

// The start comes first: the key 0xCCCC switches the LSI on and starts the
// count from the reset setting, and written prescaler and reload values
// reach the watchdog's LSI domain only while it runs. Once they have (SR
// clear), a reload (or the window write, which reloads) puts the count on
// the new setting, so it holds from here on, not the reset one.
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  hiwdg->Instance->KR = IWDG_KEY_ENABLE;
  hiwdg->Instance->KR = IWDG_KEY_WRITE_ACCESS;
  hiwdg->Instance->PR = hiwdg->Init.Prescaler & 7u;
  hiwdg->Instance->RLR = hiwdg->Init.Reload & 0xFFFu;
  if (!WaitUpdates(IWDG_SR_PVU | IWDG_SR_RVU)) return HAL_TIMEOUT;
  if (hiwdg->Init.Window != IWDG_WINDOW_DISABLE) {
    hiwdg->Instance->WINR = hiwdg->Init.Window & 0xFFFu;
    return WaitUpdates(IWDG_SR_WVU) ? HAL_OK : HAL_TIMEOUT;
  }
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}

// Init has started and reloaded the watchdog already; the start key again
// keeps it running.
HAL_StatusTypeDef HAL_IWDG_Start(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  hiwdg->Instance->KR = IWDG_KEY_ENABLE;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}
