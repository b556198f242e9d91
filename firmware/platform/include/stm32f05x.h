// Register map of the STM32F05x (STM32F058), written from the reference
// manual's memory map and register descriptions. Only the peripherals the
// board uses are described; field names follow the manual.
#pragma once
#include <stdint.h>

#include "reg_access.h"

// ---------------------------------------------------------------- memory map
#define FLASH_BASE_ADDR 0x08000000u
#define SRAM_BASE_ADDR 0x20000000u
#define SYSMEM_BASE_ADDR 0x1FFFEC00u  // built-in bootloader (system memory)
#define TIM2_BASE_ADDR 0x40000000u
#define IWDG_BASE_ADDR 0x40003000u
#define I2C1_BASE_ADDR 0x40005400u
#define I2C2_BASE_ADDR 0x40005800u
#define SYSCFG_BASE_ADDR 0x40010000u
#define EXTI_BASE_ADDR 0x40010400u
#define USART1_BASE_ADDR 0x40013800u
#define RCC_BASE_ADDR 0x40021000u
#define FLASHIF_BASE_ADDR 0x40022000u
#define GPIOA_BASE_ADDR 0x48000000u
#define GPIOB_BASE_ADDR 0x48000400u
#define GPIOC_BASE_ADDR 0x48000800u
#define GPIOD_BASE_ADDR 0x48000C00u
#define GPIOF_BASE_ADDR 0x48001400u
#define SYSTICK_BASE_ADDR 0xE000E010u
#define NVIC_BASE_ADDR 0xE000E100u
#define SCB_BASE_ADDR 0xE000ED00u

// ---------------------------------------------------------------- RCC
struct RCC_TypeDef {
  FW_REG32 CR;        // 0x00
  FW_REG32 CFGR;      // 0x04
  FW_REG32 CIR;       // 0x08
  FW_REG32 APB2RSTR;  // 0x0C
  FW_REG32 APB1RSTR;  // 0x10
  FW_REG32 AHBENR;    // 0x14
  FW_REG32 APB2ENR;   // 0x18
  FW_REG32 APB1ENR;   // 0x1C
  FW_REG32 BDCR;      // 0x20
  FW_REG32 CSR;       // 0x24
  FW_REG32 AHBRSTR;   // 0x28
  FW_REG32 CFGR2;     // 0x2C
  FW_REG32 CFGR3;     // 0x30
  FW_REG32 CR2;       // 0x34
};
#define RCC FW_PERIPHERAL(RCC_TypeDef, RCC_BASE_ADDR)

#define RCC_CR_HSION (1u << 0)
#define RCC_CR_HSIRDY (1u << 1)
#define RCC_CR_HSITRIM_Pos 3u
#define RCC_CR_HSITRIM_Msk (0x1Fu << 3)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_CSSON (1u << 19)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)

#define RCC_CFGR_SW_Msk (3u << 0)
#define RCC_CFGR_SW_HSI (0u << 0)
#define RCC_CFGR_SW_HSE (1u << 0)
#define RCC_CFGR_SW_PLL (2u << 0)
#define RCC_CFGR_SWS_Msk (3u << 2)
#define RCC_CFGR_SWS_HSI (0u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CFGR_HPRE_Pos 4u
#define RCC_CFGR_HPRE_Msk (0xFu << 4)
#define RCC_CFGR_PPRE_Pos 8u
#define RCC_CFGR_PPRE_Msk (7u << 8)
#define RCC_CFGR_PLLSRC (1u << 16)  // 0: HSI/2, 1: HSE/PREDIV
#define RCC_CFGR_PLLXTPRE (1u << 17)
#define RCC_CFGR_PLLMUL_Pos 18u
#define RCC_CFGR_PLLMUL_Msk (0xFu << 18)  // 0: x2 ... 10: x12 ... 14,15: x16

#define RCC_AHBENR_GPIOAEN (1u << 17)
#define RCC_AHBENR_GPIOBEN (1u << 18)
#define RCC_AHBENR_GPIOCEN (1u << 19)
#define RCC_AHBENR_GPIODEN (1u << 20)
#define RCC_AHBENR_GPIOFEN (1u << 22)

#define RCC_APB2ENR_SYSCFGEN (1u << 0)
#define RCC_APB2ENR_USART1EN (1u << 14)
#define RCC_APB2RSTR_USART1RST (1u << 14)

#define RCC_APB1ENR_TIM2EN (1u << 0)
#define RCC_APB1ENR_I2C1EN (1u << 21)
#define RCC_APB1ENR_I2C2EN (1u << 22)
#define RCC_APB1RSTR_TIM2RST (1u << 0)
#define RCC_APB1RSTR_I2C1RST (1u << 21)
#define RCC_APB1RSTR_I2C2RST (1u << 22)

#define RCC_CSR_LSION (1u << 0)
#define RCC_CSR_LSIRDY (1u << 1)
#define RCC_CSR_RMVF (1u << 24)
#define RCC_CSR_OBLRSTF (1u << 25)
#define RCC_CSR_PINRSTF (1u << 26)
#define RCC_CSR_PORRSTF (1u << 27)
#define RCC_CSR_SFTRSTF (1u << 28)
#define RCC_CSR_IWDGRSTF (1u << 29)
#define RCC_CSR_WWDGRSTF (1u << 30)
#define RCC_CSR_LPWRRSTF (1u << 31)

#define RCC_CFGR2_PREDIV_Msk (0xFu << 0)
#define RCC_CFGR3_USART1SW_Msk (3u << 0)
#define RCC_CFGR3_USART1SW_PCLK (0u << 0)
#define RCC_CFGR3_USART1SW_SYSCLK (1u << 0)
#define RCC_CFGR3_USART1SW_LSE (2u << 0)
#define RCC_CFGR3_USART1SW_HSI (3u << 0)
#define RCC_CFGR3_I2C1SW (1u << 4)  // 0: HSI, 1: SYSCLK

// ---------------------------------------------------------------- FLASH interface
struct FLASH_TypeDef {
  FW_REG32 ACR;       // 0x00
  FW_REG32 KEYR;      // 0x04
  FW_REG32 OPTKEYR;   // 0x08
  FW_REG32 SR;        // 0x0C
  FW_REG32 CR;        // 0x10
  FW_REG32 AR;        // 0x14
  FW_REG32 RESERVED;  // 0x18
  FW_REG32 OBR;       // 0x1C
  FW_REG32 WRPR;      // 0x20
};
#define FLASH FW_PERIPHERAL(FLASH_TypeDef, FLASHIF_BASE_ADDR)
#define FLASH_ACR_LATENCY_Msk (7u << 0)
#define FLASH_ACR_PRFTBE (1u << 4)
#define FLASH_ACR_PRFTBS (1u << 5)

// ---------------------------------------------------------------- GPIO
struct GPIO_TypeDef {
  FW_REG32 MODER;    // 0x00
  FW_REG32 OTYPER;   // 0x04
  FW_REG32 OSPEEDR;  // 0x08
  FW_REG32 PUPDR;    // 0x0C
  FW_REG32 IDR;      // 0x10
  FW_REG32 ODR;      // 0x14
  FW_REG32 BSRR;     // 0x18
  FW_REG32 LCKR;     // 0x1C
  FW_REG32 AFR[2];   // 0x20, 0x24
  FW_REG32 BRR;      // 0x28
};
#define GPIOA FW_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE_ADDR)
#define GPIOB FW_PERIPHERAL(GPIO_TypeDef, GPIOB_BASE_ADDR)
#define GPIOC FW_PERIPHERAL(GPIO_TypeDef, GPIOC_BASE_ADDR)
#define GPIOD FW_PERIPHERAL(GPIO_TypeDef, GPIOD_BASE_ADDR)
#define GPIOF FW_PERIPHERAL(GPIO_TypeDef, GPIOF_BASE_ADDR)

// ---------------------------------------------------------------- SYSCFG, EXTI
struct SYSCFG_TypeDef {
  FW_REG32 CFGR1;      // 0x00
  FW_REG32 RESERVED;   // 0x04
  FW_REG32 EXTICR[4];  // 0x08..0x14
  FW_REG32 CFGR2;      // 0x18
};
#define SYSCFG FW_PERIPHERAL(SYSCFG_TypeDef, SYSCFG_BASE_ADDR)
#define SYSCFG_CFGR1_MEM_MODE_Msk (3u << 0)
#define SYSCFG_CFGR1_MEM_MODE_SYSMEM (1u << 0)

struct EXTI_TypeDef {
  FW_REG32 IMR;    // 0x00
  FW_REG32 EMR;    // 0x04
  FW_REG32 RTSR;   // 0x08
  FW_REG32 FTSR;   // 0x0C
  FW_REG32 SWIER;  // 0x10
  FW_REG32 PR;     // 0x14
};
#define EXTI FW_PERIPHERAL(EXTI_TypeDef, EXTI_BASE_ADDR)

// ---------------------------------------------------------------- IWDG
struct IWDG_TypeDef {
  FW_REG32 KR;    // 0x00
  FW_REG32 PR;    // 0x04
  FW_REG32 RLR;   // 0x08
  FW_REG32 SR;    // 0x0C
  FW_REG32 WINR;  // 0x10
};
#define IWDG FW_PERIPHERAL(IWDG_TypeDef, IWDG_BASE_ADDR)
#define IWDG_KEY_RELOAD 0xAAAAu
#define IWDG_KEY_ENABLE 0xCCCCu
#define IWDG_KEY_WRITE_ACCESS 0x5555u
#define IWDG_SR_PVU (1u << 0)
#define IWDG_SR_RVU (1u << 1)
#define IWDG_SR_WVU (1u << 2)

// ---------------------------------------------------------------- USART
struct USART_TypeDef {
  FW_REG32 CR1;   // 0x00
  FW_REG32 CR2;   // 0x04
  FW_REG32 CR3;   // 0x08
  FW_REG32 BRR;   // 0x0C
  FW_REG32 GTPR;  // 0x10
  FW_REG32 RTOR;  // 0x14
  FW_REG32 RQR;   // 0x18
  FW_REG32 ISR;   // 0x1C
  FW_REG32 ICR;   // 0x20
  FW_REG32 RDR;   // 0x24
  FW_REG32 TDR;   // 0x28
};
#define USART1 FW_PERIPHERAL(USART_TypeDef, USART1_BASE_ADDR)
#define USART_CR1_UE (1u << 0)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_IDLEIE (1u << 4)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_TCIE (1u << 6)
#define USART_CR1_TXEIE (1u << 7)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_PS (1u << 9)
#define USART_CR1_PCE (1u << 10)
#define USART_CR1_M (1u << 12)
#define USART_CR1_OVER8 (1u << 15)
#define USART_CR2_STOP_Msk (3u << 12)
#define USART_CR3_EIE (1u << 0)
#define USART_CR3_RTSE (1u << 8)
#define USART_CR3_CTSE (1u << 9)
#define USART_CR3_ONEBIT (1u << 11)
#define USART_ISR_PE (1u << 0)
#define USART_ISR_FE (1u << 1)
#define USART_ISR_NF (1u << 2)
#define USART_ISR_ORE (1u << 3)
#define USART_ISR_IDLE (1u << 4)
#define USART_ISR_RXNE (1u << 5)
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXE (1u << 7)
#define USART_ISR_BUSY (1u << 16)
#define USART_ISR_TEACK (1u << 21)
#define USART_ISR_REACK (1u << 22)
#define USART_ICR_PECF (1u << 0)
#define USART_ICR_FECF (1u << 1)
#define USART_ICR_NCF (1u << 2)
#define USART_ICR_ORECF (1u << 3)
#define USART_ICR_IDLECF (1u << 4)
#define USART_ICR_TCCF (1u << 6)
#define USART_RQR_RXFRQ (1u << 3)
#define USART_RQR_TXFRQ (1u << 4)

// ---------------------------------------------------------------- I2C
struct I2C_TypeDef {
  FW_REG32 CR1;       // 0x00
  FW_REG32 CR2;       // 0x04
  FW_REG32 OAR1;      // 0x08
  FW_REG32 OAR2;      // 0x0C
  FW_REG32 TIMINGR;   // 0x10
  FW_REG32 TIMEOUTR;  // 0x14
  FW_REG32 ISR;       // 0x18
  FW_REG32 ICR;       // 0x1C
  FW_REG32 PECR;      // 0x20
  FW_REG32 RXDR;      // 0x24
  FW_REG32 TXDR;      // 0x28
};
#define I2C1 FW_PERIPHERAL(I2C_TypeDef, I2C1_BASE_ADDR)
#define I2C2 FW_PERIPHERAL(I2C_TypeDef, I2C2_BASE_ADDR)
#define I2C_CR1_PE (1u << 0)
#define I2C_CR1_TXIE (1u << 1)
#define I2C_CR1_RXIE (1u << 2)
#define I2C_CR1_ADDRIE (1u << 3)
#define I2C_CR1_NACKIE (1u << 4)
#define I2C_CR1_STOPIE (1u << 5)
#define I2C_CR1_TCIE (1u << 6)
#define I2C_CR1_ERRIE (1u << 7)
#define I2C_CR1_DNF_Pos 8u
#define I2C_CR1_DNF_Msk (0xFu << 8)
#define I2C_CR1_ANFOFF (1u << 12)
#define I2C_CR1_NOSTRETCH (1u << 17)
#define I2C_CR1_GCEN (1u << 19)
#define I2C_CR2_SADD_Msk (0x3FFu << 0)
#define I2C_CR2_RD_WRN (1u << 10)
#define I2C_CR2_ADD10 (1u << 11)
#define I2C_CR2_HEAD10R (1u << 12)
#define I2C_CR2_START (1u << 13)
#define I2C_CR2_STOP (1u << 14)
#define I2C_CR2_NACK (1u << 15)
#define I2C_CR2_NBYTES_Pos 16u
#define I2C_CR2_NBYTES_Msk (0xFFu << 16)
#define I2C_CR2_RELOAD (1u << 24)
#define I2C_CR2_AUTOEND (1u << 25)
#define I2C_OAR1_OA1_Msk (0x3FFu << 0)
#define I2C_OAR1_OA1MODE (1u << 10)
#define I2C_OAR1_OA1EN (1u << 15)
#define I2C_OAR2_OA2_Msk (0x7Fu << 1)
#define I2C_OAR2_OA2MSK_Msk (7u << 8)
#define I2C_OAR2_OA2EN (1u << 15)
#define I2C_ISR_TXE (1u << 0)
#define I2C_ISR_TXIS (1u << 1)
#define I2C_ISR_RXNE (1u << 2)
#define I2C_ISR_ADDR (1u << 3)
#define I2C_ISR_NACKF (1u << 4)
#define I2C_ISR_STOPF (1u << 5)
#define I2C_ISR_TC (1u << 6)
#define I2C_ISR_TCR (1u << 7)
#define I2C_ISR_BERR (1u << 8)
#define I2C_ISR_ARLO (1u << 9)
#define I2C_ISR_OVR (1u << 10)
#define I2C_ISR_BUSY (1u << 15)
#define I2C_ISR_DIR (1u << 16)
#define I2C_ISR_ADDCODE_Pos 17u
#define I2C_ISR_ADDCODE_Msk (0x7Fu << 17)
#define I2C_ICR_ADDRCF (1u << 3)
#define I2C_ICR_NACKCF (1u << 4)
#define I2C_ICR_STOPCF (1u << 5)
#define I2C_ICR_BERRCF (1u << 8)
#define I2C_ICR_ARLOCF (1u << 9)
#define I2C_ICR_OVRCF (1u << 10)

// ---------------------------------------------------------------- TIM2 (general purpose, 32-bit)
struct TIM_TypeDef {
  FW_REG32 CR1;    // 0x00
  FW_REG32 CR2;    // 0x04
  FW_REG32 SMCR;   // 0x08
  FW_REG32 DIER;   // 0x0C
  FW_REG32 SR;     // 0x10
  FW_REG32 EGR;    // 0x14
  FW_REG32 CCMR1;  // 0x18
  FW_REG32 CCMR2;  // 0x1C
  FW_REG32 CCER;   // 0x20
  FW_REG32 CNT;    // 0x24
  FW_REG32 PSC;    // 0x28
  FW_REG32 ARR;    // 0x2C
  FW_REG32 RCR;    // 0x30
  FW_REG32 CCR1;   // 0x34
  FW_REG32 CCR2;   // 0x38
  FW_REG32 CCR3;   // 0x3C
  FW_REG32 CCR4;   // 0x40
  FW_REG32 BDTR;   // 0x44
  FW_REG32 DCR;    // 0x48
  FW_REG32 DMAR;   // 0x4C
};
#define TIM2 FW_PERIPHERAL(TIM_TypeDef, TIM2_BASE_ADDR)
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_DIR (1u << 4)
#define TIM_CR1_CMS_Msk (3u << 5)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR1_CKD_Msk (3u << 8)
#define TIM_EGR_UG (1u << 0)
// CCMR1 holds channels 1 (bits 7:0) and 2 (bits 15:8), CCMR2 channels 3 and 4,
// in the same layout: CCxS 1:0, OCxFE 2, OCxPE 3, OCxM 6:4, OCxCE 7.
#define TIM_CCMR_CCS_Msk (3u << 0)
#define TIM_CCMR_OCFE (1u << 2)
#define TIM_CCMR_OCPE (1u << 3)
#define TIM_CCMR_OCM_Pos 4u
#define TIM_CCMR_OCM_Msk (7u << 4)
#define TIM_CCMR_OCCE (1u << 7)
// CCER: per channel n (0-3) CCxE at bit 4n, CCxP at 4n+1, CCxNP at 4n+3.
#define TIM_CCER_CCE(n) (1u << (4u * (n)))
#define TIM_CCER_CCP(n) (1u << (4u * (n) + 1u))
#define TIM_CCER_CCNP(n) (1u << (4u * (n) + 3u))

// ---------------------------------------------------------------- Cortex-M0 core
struct SysTick_TypeDef {
  FW_REG32 CTRL;   // 0x00
  FW_REG32 LOAD;   // 0x04
  FW_REG32 VAL;    // 0x08
  FW_REG32 CALIB;  // 0x0C
};
#define SysTick FW_PERIPHERAL(SysTick_TypeDef, SYSTICK_BASE_ADDR)
#define SysTick_CTRL_ENABLE (1u << 0)
#define SysTick_CTRL_TICKINT (1u << 1)
#define SysTick_CTRL_CLKSOURCE (1u << 2)  // 1: HCLK, 0: HCLK/8
#define SysTick_CTRL_COUNTFLAG (1u << 16)
#define SysTick_LOAD_Msk 0x00FFFFFFu

struct NVIC_TypeDef {
  FW_REG32 ISER;  // 0xE000E100
  FW_REG32 RESERVED0[31];
  FW_REG32 ICER;  // 0xE000E180
  FW_REG32 RESERVED1[31];
  FW_REG32 ISPR;  // 0xE000E200
  FW_REG32 RESERVED2[31];
  FW_REG32 ICPR;  // 0xE000E280
  FW_REG32 RESERVED3[95];
  FW_REG32 IPR[8];  // 0xE000E400
};
#define NVIC FW_PERIPHERAL(NVIC_TypeDef, NVIC_BASE_ADDR)

struct SCB_TypeDef {
  FW_REG32 CPUID;      // 0x00
  FW_REG32 ICSR;       // 0x04
  FW_REG32 RESERVED0;  // 0x08
  FW_REG32 AIRCR;      // 0x0C
  FW_REG32 SCR;        // 0x10
  FW_REG32 CCR;        // 0x14
  FW_REG32 RESERVED1;  // 0x18
  FW_REG32 SHPR[2];    // 0x1C: SHPR2 (SVCall), 0x20: SHPR3 (PendSV, SysTick)
};
#define SCB FW_PERIPHERAL(SCB_TypeDef, SCB_BASE_ADDR)
#define SCB_AIRCR_VECTKEY (0x05FAu << 16)
#define SCB_AIRCR_SYSRESETREQ (1u << 2)

// The bootloader's vector table at the start of system memory.
struct SYSMEM_TypeDef {
  FW_REG32 InitialStackPointer;  // 0x1FFFEC00
  FW_REG32 ResetEntry;           // 0x1FFFEC04
};
#define SYSMEM FW_PERIPHERAL(SYSMEM_TypeDef, SYSMEM_BASE_ADDR)

// Interrupt numbers (device interrupts; negative values are core exceptions).
enum IRQn_Type : int {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVC_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  EXTI0_1_IRQn = 5,
  EXTI2_3_IRQn = 6,
  EXTI4_15_IRQn = 7,
  TIM2_IRQn = 15,
  I2C1_IRQn = 23,
  I2C2_IRQn = 24,
  USART1_IRQn = 27,
};
