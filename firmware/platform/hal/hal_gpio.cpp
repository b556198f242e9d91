// General-purpose pins and their external interrupt lines.
#include "hal.h"

namespace {
constexpr uint32_t kModeMask = 0x3u;
constexpr uint32_t kOpenDrain = 0x10u;
constexpr uint32_t kItRising = 0x100u;
constexpr uint32_t kItFalling = 0x200u;

// Port index for SYSCFG_EXTICR: A=0, B=1, C=2, D=3, F=5.
uint32_t PortIndex(GPIO_TypeDef* port) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(port) - reinterpret_cast<uintptr_t>(GPIOA);
  return static_cast<uint32_t>(offset / 0x400u);
}
}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* init) {
  if (GPIOx == nullptr || init == nullptr) return;
  for (uint32_t pin = 0; pin < 16u; ++pin) {
    const uint32_t bit = 1u << pin;
    if ((init->Pin & bit) == 0u) continue;
    const uint32_t mode = init->Mode & kModeMask;

    if (mode == GPIO_MODE_AF_PP) {
      // Alternate function first, so the pin never shows another function's level.
      const uint32_t reg = pin >> 3;
      const uint32_t shift = (pin & 7u) * 4u;
      GPIOx->AFR[reg] = (GPIOx->AFR[reg] & ~(0xFu << shift)) | ((init->Alternate & 0xFu) << shift);
    }
    if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(3u << (pin * 2u))) | ((init->Speed & 3u) << (pin * 2u));
      if ((init->Mode & kOpenDrain) != 0u) {
        GPIOx->OTYPER |= bit;
      } else {
        GPIOx->OTYPER &= ~bit;
      }
    }
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(3u << (pin * 2u))) | ((init->Pull & 3u) << (pin * 2u));
    GPIOx->MODER = (GPIOx->MODER & ~(3u << (pin * 2u))) | (mode << (pin * 2u));

    if ((init->Mode & (kItRising | kItFalling)) != 0u) {
      RCC->APB2ENR |= RCC_APB2ENR_SYSCFGEN;
      const uint32_t cr = pin >> 2;
      const uint32_t shift = (pin & 3u) * 4u;
      SYSCFG->EXTICR[cr] = (SYSCFG->EXTICR[cr] & ~(0xFu << shift)) | (PortIndex(GPIOx) << shift);
      if ((init->Mode & kItRising) != 0u) {
        EXTI->RTSR |= bit;
      } else {
        EXTI->RTSR &= ~bit;
      }
      if ((init->Mode & kItFalling) != 0u) {
        EXTI->FTSR |= bit;
      } else {
        EXTI->FTSR &= ~bit;
      }
      EXTI->EMR &= ~bit;
      EXTI->IMR |= bit;
    }
  }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin) {
  for (uint32_t pin = 0; pin < 16u; ++pin) {
    const uint32_t bit = 1u << pin;
    if ((GPIO_Pin & bit) == 0u) continue;
    GPIOx->MODER &= ~(3u << (pin * 2u));
    GPIOx->PUPDR &= ~(3u << (pin * 2u));
    GPIOx->OTYPER &= ~bit;
    EXTI->IMR &= ~bit;
    EXTI->EMR &= ~bit;
    EXTI->RTSR &= ~bit;
    EXTI->FTSR &= ~bit;
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return ((GPIOx->IDR & GPIO_Pin) != 0u) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  const uint32_t odr = GPIOx->ODR;
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if ((EXTI->PR & GPIO_Pin) != 0u) {
    EXTI->PR = GPIO_Pin;  // write 1 to clear
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {}
