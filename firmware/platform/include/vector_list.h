// Exception and interrupt vectors of the STM32F05x (Cortex-M0), in table order.
// One list serves the chip's vector table and the simulated NVIC, so both see
// the same handler for the same vector.
//
//   FW_EXCEPTION(number, HandlerName)   system exceptions 2..15
//   FW_IRQ(irq, HandlerName)            device interrupts 0..31 (vector 16 + irq)
//   FW_RESERVED(number)                 vector slot that holds 0 on the chip
//
// Every handler not defined by a firmware module is a weak alias of
// Default_Handler, which waits for the independent watchdog.
#pragma once

#define FW_VECTOR_LIST(FW_EXCEPTION, FW_IRQ, FW_RESERVED) \
  FW_EXCEPTION(2, NMI_Handler)                            \
  FW_EXCEPTION(3, HardFault_Handler)                      \
  FW_RESERVED(4)                                          \
  FW_RESERVED(5)                                          \
  FW_RESERVED(6)                                          \
  FW_RESERVED(7)                                          \
  FW_RESERVED(8)                                          \
  FW_RESERVED(9)                                          \
  FW_RESERVED(10)                                         \
  FW_EXCEPTION(11, SVC_Handler)                           \
  FW_RESERVED(12)                                         \
  FW_RESERVED(13)                                         \
  FW_EXCEPTION(14, PendSV_Handler)                        \
  FW_EXCEPTION(15, SysTick_Handler)                       \
  FW_IRQ(0, WWDG_IRQHandler)                              \
  FW_IRQ(1, PVD_IRQHandler)                               \
  FW_IRQ(2, RTC_IRQHandler)                               \
  FW_IRQ(3, FLASH_IRQHandler)                             \
  FW_IRQ(4, RCC_IRQHandler)                               \
  FW_IRQ(5, EXTI0_1_IRQHandler)                           \
  FW_IRQ(6, EXTI2_3_IRQHandler)                           \
  FW_IRQ(7, EXTI4_15_IRQHandler)                          \
  FW_IRQ(8, TSC_IRQHandler)                               \
  FW_IRQ(9, DMA1_Channel1_IRQHandler)                     \
  FW_IRQ(10, DMA1_Channel2_3_IRQHandler)                  \
  FW_IRQ(11, DMA1_Channel4_5_IRQHandler)                  \
  FW_IRQ(12, ADC1_COMP_IRQHandler)                        \
  FW_IRQ(13, TIM1_BRK_UP_TRG_COM_IRQHandler)              \
  FW_IRQ(14, TIM1_CC_IRQHandler)                          \
  FW_IRQ(15, TIM2_IRQHandler)                             \
  FW_IRQ(16, TIM3_IRQHandler)                             \
  FW_IRQ(17, TIM6_DAC_IRQHandler)                         \
  FW_IRQ(18, Reserved18_IRQHandler)                       \
  FW_IRQ(19, TIM14_IRQHandler)                            \
  FW_IRQ(20, TIM15_IRQHandler)                            \
  FW_IRQ(21, TIM16_IRQHandler)                            \
  FW_IRQ(22, TIM17_IRQHandler)                            \
  FW_IRQ(23, I2C1_IRQHandler)                             \
  FW_IRQ(24, I2C2_IRQHandler)                             \
  FW_IRQ(25, SPI1_IRQHandler)                             \
  FW_IRQ(26, SPI2_IRQHandler)                             \
  FW_IRQ(27, USART1_IRQHandler)                           \
  FW_IRQ(28, USART2_IRQHandler)                           \
  FW_IRQ(29, Reserved29_IRQHandler)                       \
  FW_IRQ(30, CEC_IRQHandler)                              \
  FW_IRQ(31, Reserved31_IRQHandler)
