#include "SPIBB.h"

#include <stdio.h>

#include "Crc.h"
#include "core/stm32f0xx_hal_msp.h"
#include "serial/Uart.h"

StateMemTypeDef StateMem = {};

GPIO_TypeDef* const SpiCSPort[1] = {GPIOA};
const uint16_t SpiCSPin[1] = {GPIO_PIN_15};
GPIO_TypeDef* const SpiPort[1] = {GPIOB};
const uint16_t SpiClkPin[1] = {GPIO_PIN_3};
const uint16_t SpiMosiPin[1] = {GPIO_PIN_5};
const uint16_t SpiMisoPin[1] = {GPIO_PIN_4};

void InitBBSPI(uint8_t link) {
  if (link != 0u) return;
  PortClockEnable(SpiPort[link]);
  const bool csOnSamePort = SpiCSPort[link] == SpiPort[link];
  GPIO_InitTypeDef init = {};
  init.Pin = static_cast<uint32_t>(SpiClkPin[link]) | SpiMosiPin[link] | (csOnSamePort ? SpiCSPin[link] : 0u);
  init.Mode = GPIO_MODE_OUTPUT_PP;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_HIGH;
  HAL_GPIO_Init(SpiPort[link], &init);
  if (csOnSamePort) {
    HAL_GPIO_WritePin(SpiPort[link], SpiCSPin[link], GPIO_PIN_SET);
  } else {
    PortClockEnable(SpiCSPort[link]);
    // Latch high before the pin becomes an output: no select pulse at start.
    HAL_GPIO_WritePin(SpiCSPort[link], SpiCSPin[link], GPIO_PIN_SET);
    init = {};
    init.Pin = SpiCSPin[link];
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_MEDIUM;
    HAL_GPIO_Init(SpiCSPort[link], &init);
  }
  HAL_GPIO_WritePin(SpiPort[link], SpiMosiPin[link], GPIO_PIN_RESET);
  HAL_GPIO_WritePin(SpiPort[link], SpiClkPin[link], GPIO_PIN_RESET);
  init = {};
  init.Pin = SpiMisoPin[link];
  init.Mode = GPIO_MODE_INPUT;
  init.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(SpiPort[link], &init);
}

void BBSPISetCS(uint8_t link, uint8_t active) {
  if (link != 0u) return;
  HAL_GPIO_WritePin(SpiCSPort[link], SpiCSPin[link], active != 0u ? GPIO_PIN_RESET : GPIO_PIN_SET);
}

// Each bit: sample the input (the host put it out after the last falling
// edge), set the output while the clock is low, one clock pulse.
uint8_t BBSPIReadWriteByte(uint8_t link, uint8_t byte) {
  if (link != 0u) return 0xFFu;
  GPIO_TypeDef* const port = SpiPort[link];
  uint8_t received = 0u;
  for (uint8_t mask = 0x01u; mask != 0u; mask = static_cast<uint8_t>(mask << 1)) {
    const bool in = HAL_GPIO_ReadPin(port, SpiMisoPin[link]) == GPIO_PIN_SET;
    HAL_GPIO_WritePin(port, SpiMosiPin[link], (byte & mask) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET);
    HAL_GPIO_WritePin(port, SpiClkPin[link], GPIO_PIN_SET);
    HAL_GPIO_WritePin(port, SpiClkPin[link], GPIO_PIN_RESET);
    if (in) received = static_cast<uint8_t>(received | mask);
  }
  return received;
}

void GetDebugStatus(void) {
  BBSPISetCS(0, 1);
  (void)BBSPIReadWriteByte(0, kStateRequest);
  if (BBSPIReadWriteByte(0, 0x00u) == kStateAnswer) {
    StateMem.Count = 0u;
    while (StateMem.Count < kStateRecords) {
      uint8_t name[kStateNameMax];
      uint32_t length = 0u;
      for (;;) {
        const uint8_t c = BBSPIReadWriteByte(0, 0x00u);
        if (c == 0u) break;
        name[length++] = c;
        if (length == kStateNameMax) break;
      }
      if (length == 0u) break;  // empty name: the list is over
      uint32_t value = 0u;
      for (uint32_t shift = 0u; shift < 32u; shift += 8u) {
        value |= static_cast<uint32_t>(BBSPIReadWriteByte(0, 0x00u)) << shift;
      }
      const uint8_t i = StateMem.Count;
      StateMem.NameCrc[i] = CalculateCrc8(name, length);
      StateMem.Value[i] = value;
      StateMem.Count = static_cast<uint8_t>(i + 1u);
    }
  }
  BBSPISetCS(0, 0);
}

void ClrStateMem(void) { StateMem.Count = 0u; }

void DisplayDebugStatus(void) {
  SendStrToRs232("DebugState");
  const uint8_t count = StateMem.Count <= kStateRecords ? StateMem.Count : kStateRecords;
  for (uint8_t i = 0; i < count; ++i) {
    char text[100];
    snprintf(text, sizeof text, " x%02X x%08lX", static_cast<unsigned>(StateMem.NameCrc[i]),
             static_cast<unsigned long>(StateMem.Value[i]));
    SendStrToRs232(text);
  }
  SendStrToRs232("\n");
}
