// Retry ladders of the clock set-up, the fault handler and the independent
// watchdog.
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "core/IWDG.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/host_window_client.h"
#include "hal.h"
#include "hal_i2c.h"
#include "hostif/I2C.h"
#include "mcu/core_peripherals.h"
#include "mcu/iwdg.h"
#include "mcu/rcc.h"
#include "monitoring/SensorBus.h"

using sim::kMilli;
using sim::kSecond;

namespace {
// Time of the first main-loop pass, right after InitAll: its watchdog refresh
// is the second reload the watchdog sees (the first comes with its start).
sim::Nanos FirstPass(sim::Board& board) {
  board.runUntil([&] { return board.chip().iwdg().refreshTimes().size() >= 2; }, 20 * kSecond);
  const auto& r = board.chip().iwdg().refreshTimes();
  return r.size() < 2 ? sim::kNever : r[1];
}

struct LadderCase {
  const char* step;
  uint16_t* counter;
};
const LadderCase kLadders[] = {
    {sim::step::kOscillator, &SysClkErrHdlCnt},
    {sim::step::kBusClocks, &SysClkErrHdlCnt},
    {sim::step::kPeripheralClocks, &SysClkErrHdlCnt},
    {sim::step::kTick, &SysTickErrHdlCnt},
};
}  // namespace

class ClockLadderTest : public ::testing::TestWithParam<LadderCase> {};

// Five failures then success: the counter grows by 5, the ladder has waited
// 0 + 300 + 600 + 900 + 1200 ms before the sixth attempt, and the firmware
// runs on without a restart.
TEST_P(ClockLadderTest, FiveFailuresThenSuccessWaitFourPointFiveSeconds) {
  sim::Nanos baseline = 0;
  {
    boardtest::CheckedBoard clean;
    baseline = FirstPass(clean);
  }
  boardtest::CheckedBoard board;
  board.faults().failNext(GetParam().step, 5);
  const sim::Nanos first = FirstPass(board);
  ASSERT_NE(first, sim::kNever);
  EXPECT_EQ(*GetParam().counter, 5u);
  const sim::Nanos extra = first - baseline;
  EXPECT_GE(extra, 4500 * kMilli);
  EXPECT_LE(extra, 4550 * kMilli) << "waited " << extra / kMilli << " ms more than a clean start";
  board.runFor(10 * kSecond);
  EXPECT_EQ(board.restartCount(), 0);
  EXPECT_EQ(board.chip().rcc().sysclkHz(), 48000000u);
  EXPECT_EQ(board.chip().core().sysTickReload(), 47999u);
}

// Six failures: the fault handler waits for the watchdog, which restarts the
// chip; the next start sees the watchdog reset and runs normally.
TEST_P(ClockLadderTest, SixFailuresEndInAWatchdogRestart) {
  boardtest::CheckedBoard board;
  board.faults().failNext(GetParam().step, 6);
  board.runUntil([&] { return board.restartCount() == 1; }, 20 * kSecond);
  ASSERT_EQ(board.restartCount(), 1);
  EXPECT_EQ(board.resets().back().cause, sim::ResetCause::Watchdog);
  // 4.5 s of ladder, then the watchdog's 6.5536 s from its start in InitAll, before the clock set-up.
  EXPECT_NEAR(static_cast<double>(board.resets().back().time) / kSecond, 6.554, 0.01);
  board.runFor(2 * kSecond);
  EXPECT_EQ(IWDGResetDetected, 1u);
  EXPECT_EQ(*GetParam().counter, 0u) << "the counters start again from 0";
  EXPECT_EQ(board.chip().rcc().sysclkHz(), 48000000u);
  EXPECT_EQ(board.restartCount(), 1);
  // With the debug pins switched off (the default) they stay low whatever failed.
  for (const char* pin : {"PB12", "PB8", "PA0", "PC5"}) EXPECT_FALSE(board.pin(pin)) << pin;
}

INSTANTIATE_TEST_SUITE_P(ClockSteps, ClockLadderTest, ::testing::ValuesIn(kLadders),
                         [](const ::testing::TestParamInfo<LadderCase>& info) {
                           std::string name = info.param.step;
                           for (char& c : name) c = (c == '-') ? '_' : c;
                           return name;
                         });

namespace {
bool g_hangInPinInterrupt = false;
}  // namespace

// A task that never returns: here the pin interrupt, which keeps the main
// loop from ever passing its refresh step again.
void HAL_GPIO_EXTI_Callback(uint16_t pin) {
  if (g_hangInPinInterrupt && pin == GPIO_PIN_6) {
    for (;;) __WFI();
  }
}

// An I2C peripheral that does not take its set-up at the start stops the
// firmware in an endless loop: I2C1 as the window's slave, or I2C2 as the
// sensor bus's master right after it. The watchdog restarts the chip 6.55 s
// after the last refresh, and the next start serves the window again.
TEST(I2cSetUpFailure, StopsTheFirmwareUntilTheWatchdogRestartsIt) {
  struct Case {
    const char* name;
    bool sensorBus;  // else the window's slave
  };
  const Case cases[] = {{"the window's slave set-up", false}, {"the sensor bus's set-up", true}};
  for (const Case& c : cases) {
    boardtest::CheckedBoard board;
    if (c.sensorBus) {
      // I2C1's set-up is done; I2C2's comes next.
      ASSERT_TRUE(board.runUntil([] { return hi2c_Bus_D.State == HAL_I2C_STATE_READY; }, 2 * kSecond));
    }
    board.faults().failNext(sim::step::kI2cInit, 1);
    ASSERT_TRUE(board.runUntil([&] { return board.restartCount() == 1; }, 10 * kSecond)) << c.name;
    EXPECT_EQ(board.resets().back().cause, sim::ResetCause::Watchdog) << c.name;
    const auto& refreshes = board.chip().iwdg().refreshTimes();
    ASSERT_FALSE(refreshes.empty()) << c.name;
    EXPECT_NEAR(static_cast<double>(board.resets().back().time - refreshes.back()) / kSecond, 6.5536, 0.01) << c.name;
    ASSERT_TRUE(boardtest::WaitUntilStarted(board)) << c.name;
    board.runFor(100 * kMilli);
    EXPECT_EQ(board.restartCount(), 1) << c.name;
    EXPECT_EQ(IWDGResetDetected, 1u) << c.name;
    EXPECT_EQ(hi2c_Bus_B.State, HAL_I2C_STATE_READY) << c.name;
    board.runFor(2 * kSecond);  // the start's clock read is over: I2C1 is the window's slave again
    const auto id = board.host().writeRead(sim::HostWindowClient::kAddress7, {0}, 1);
    EXPECT_TRUE(id.ok()) << c.name << ": " << id.status;
  }
}

// An interrupt the firmware has no handler for (TIM2's) ends in the default
// handler, which loops until the watchdog restarts the chip. Pended while
// disabled it only waits, and clearing it takes it back.
TEST_F(BoardTest, AnInterruptWithoutItsOwnHandlerWaitsForTheWatchdogInTheDefaultHandler) {
  runSeconds(2);
  uint32_t pended = 0, cleared = 1;
  board->callOnChip([&] {
    NVIC->ISPR = 1u << TIM2_IRQn;
    pended = HAL_NVIC_GetPendingIRQ(TIM2_IRQn);
    HAL_NVIC_ClearPendingIRQ(TIM2_IRQn);
    cleared = HAL_NVIC_GetPendingIRQ(TIM2_IRQn);
  });
  EXPECT_EQ(pended, 1u);
  EXPECT_EQ(cleared, 0u);
  runSeconds(1);
  EXPECT_EQ(board->restartCount(), 0);
  board->callOnChip([] {
    NVIC->ISPR = 1u << TIM2_IRQn;
    HAL_NVIC_EnableIRQ(TIM2_IRQn);  // taken at once; the call never returns
  });
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, 10 * kSecond));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::Watchdog);
  const auto& refreshes = board->chip().iwdg().refreshTimes();
  ASSERT_FALSE(refreshes.empty());
  EXPECT_NEAR(static_cast<double>(board->resets().back().time - refreshes.back()) / kSecond, 6.5536, 0.01);
  ASSERT_TRUE(boardtest::WaitUntilStarted(*board));
  runMs(100);
  EXPECT_EQ(IWDGResetDetected, 1u);
  EXPECT_EQ(board->restartCount(), 1);
}

TEST_F(BoardTest, StoppedMainLoopIsResetByTheWatchdogAfterItsTimeOut) {
  runSeconds(3);
  g_hangInPinInterrupt = true;
  const int device = board->port('C').addDevice(6, "host reset-state");
  board->port('C').deviceDrive(device, sim::Drive::Low);  // the host enters reset: PC6 falls
  runMs(2000);
  // The tick (priority 0) preempts the hanging pin interrupt (priority 3).
  const uint32_t tickDuringHang = uwTick;
  runMs(100);
  EXPECT_EQ(uwTick - tickDuringHang, 100u);
  board->runUntil([&] { return board->restartCount() == 1; }, 10 * kSecond);
  ASSERT_EQ(board->restartCount(), 1);
  g_hangInPinInterrupt = false;
  board->port('C').deviceDrive(device, sim::Drive::None);
  const auto& refreshes = board->chip().iwdg().refreshTimes();
  ASSERT_FALSE(refreshes.empty());
  const sim::Nanos sinceLastRefresh = board->resets().back().time - refreshes.back();
  EXPECT_NEAR(static_cast<double>(sinceLastRefresh) / kSecond, 6.5536, 0.0005);
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::Watchdog);
  runMs(100);
  EXPECT_EQ(IWDGResetDetected, 1u);
  // The flags were removed, so a later software reset would not look like a watchdog one.
  EXPECT_EQ(board->chip().rcc().read(0x24) & (1u << 29), 0u);
}

TEST_F(BoardTest, WatchdogTimeOutFollowsTheLsiFrequency) {
  board->chip().iwdg().setLsiHz(32000);  // the LSI's slow end
  runSeconds(1);
  EXPECT_EQ(board->chip().iwdg().timeoutNs(), 4096ull * 64 * kSecond / 32000);
}

// On this chip the prescaler and reload values reach the watchdog's LSI
// domain only while it runs, some LSI periods after they were written (PVU
// and RVU set meanwhile); the watchdog starts on its reset setting (divide
// by 4, reload 0xFFF: 409.6 ms). The reload that ends the set-up (the first
// refresh) already counts 6.5536 s, and so does every refresh after it.
TEST_F(BoardTest, WatchdogCountsItsFullPeriodFromTheFirstRefreshOn) {
  const auto& refreshes = board->chip().iwdg().refreshTimes();
  ASSERT_TRUE(board->runUntil([&] { return !refreshes.empty(); }, 5 * kSecond));
  const sim::Nanos period = 4096ull * 64 * kSecond / 40000;
  EXPECT_EQ(board->chip().iwdg().timeoutNs(), period) << "at the first refresh";
  EXPECT_EQ(board->chip().iwdg().read(0x0C), 0u) << "no update on its way";
  EXPECT_EQ(board->chip().iwdg().read(0x04), IWDG_PRESCALER_64);
  EXPECT_EQ(board->chip().iwdg().read(0x08), 0xFFFu);
  ASSERT_TRUE(board->runUntil([&] { return refreshes.size() >= 3; }, 5 * kSecond));
  EXPECT_EQ(board->chip().iwdg().timeoutNs(), period);
  EXPECT_EQ(board->restartCount(), 0);
}

// The set-up from a stopped watchdog: HAL_IWDG_Init starts it, writes the
// prescaler and reload, waits until the chip has taken them and reloads;
// HAL_IWDG_Start keeps it running.
TEST_F(BoardTest, WatchdogSetUpFromAStoppedWatchdogTakesItsSettings) {
  runMs(50);
  board->chip().iwdg().reset();  // back to the chip's reset state: stopped, reset setting
  HAL_StatusTypeDef init = HAL_ERROR, start = HAL_ERROR;
  board->callOnChip([&] {
    IWDG_HandleTypeDef h = {};
    h.Instance = IWDG;
    h.Init.Prescaler = IWDG_PRESCALER_64;
    h.Init.Reload = 0xFFFu;
    h.Init.Window = IWDG_WINDOW_DISABLE;
    init = HAL_IWDG_Init(&h);
    start = HAL_IWDG_Start(&h);
  });
  EXPECT_EQ(init, HAL_OK);
  EXPECT_EQ(start, HAL_OK);
  EXPECT_TRUE(board->chip().iwdg().running());
  EXPECT_EQ(board->chip().iwdg().read(0x0C), 0u);
  EXPECT_EQ(board->chip().iwdg().timeoutNs(), 4096ull * 64 * kSecond / 40000);
}
