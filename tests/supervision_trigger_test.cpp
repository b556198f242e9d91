// The host's requests through the register window as the main loop carries
// them out: all seven at once in their order, the service commands, the
// watchdog control, and locked writes that stand without effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/IWDG.h"
#include "core/Tick.h"
#include "core/main_wdg.h"
#include "devices/hotswap_controller.h"
#include "hal.h"
#include "host_scenario.h"
#include "hostif/I2C.h"
#include "serial/Uart.h"
#include "store/EELogLayout.h"
#include "supervision/HostReset.h"
#include "supervision/KernelWatchdog.h"
#include "supervision/Trigger.h"

namespace {

class TriggerTest : public HostBoardTest {
 protected:
  // The store's transactions from the decoded bus-1 pins: "W02 01", "R02", ...
  std::vector<std::string> storeTransactions(sim::Nanos from) {
    const auto events = storetest::DecodeBus(board->pinHistory("PC0"), board->pinHistory("PC1"), from);
    std::vector<std::string> out;
    std::string cur;
    int index = 0;
    bool read = false;
    for (const auto& e : events) {
      if (e.kind == storetest::BusEvent::Start) {
        if (index == 0) cur.clear();
        ++index;
        continue;
      }
      if (e.kind == storetest::BusEvent::Stop) {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        index = 0;
        continue;
      }
      char b[8];
      if (index == 1 && cur.empty()) {
        read = false;
        cur = "W";
        continue;  // the device address
      }
      if (index == 2 && (e.byte & 1u) && cur.size() <= 3) {
        read = true;
        cur[0] = 'R';
        continue;
      }
      if (read && index == 2) continue;  // bytes read
      std::snprintf(b, sizeof b, cur.size() == 1 ? "%02X" : " %02X", e.byte);
      cur += b;
    }
    return out;
  }
  static size_t FindFrom(const std::vector<std::string>& v, size_t from, const std::string& prefix) {
    for (size_t i = from; i < v.size(); ++i)
      if (v[i].rfind(prefix, 0) == 0) return i;
    return SIZE_MAX;
  }
};

TEST_F(TriggerTest, AllSevenRequestsInOnePassInTheirOrder) {
  board->hotSwapPins().setPresent(false);  // the power cycle is asked for but not carried out
  const uint32_t key = host().window().unlock();
  // One write from 129 to 192 raises all seven; the key is written back on the way.
  std::vector<uint8_t> bytes(64, 0);
  auto at = [&](int offset) -> uint8_t& { return bytes[static_cast<size_t>(offset - 129)]; };
  at(129) = 0x81;  // boot complete (mode 1: stays 1)
  at(130) = 0x12;  // reboot request
  for (int i = 0; i < 4; ++i) at(148 + i) = static_cast<uint8_t>(key >> (24 - 8 * i));
  at(160) = 45;    // time-out
  at(176) = 1;     // store reset
  at(177) = 0x80;  // supervision off
  at(178) = 1;     // power cycle
  at(192) = 0x10;  // snapshot
  bytes.insert(bytes.begin(), 129);
  board->recordPin("PC0");
  board->recordPin("PC1");
  board->recordPin("PA15");
  const sim::Nanos t0 = board->now();
  bool written = false;
  board->host().startTransfer({{kWindowAddress7, false, bytes}},
                              [&](const sim::HostProcessor::Result& r) { written = r.ok(); });
  uint8_t seen = 0, after = 0xFF;
  board->callOnChip([&] {
    HAL_Delay(15);  // the main loop held while the write arrives
    seen = EETriggerData;
    HandleTrigger();
    after = EETriggerData;
  });
  EXPECT_TRUE(written);
  EXPECT_EQ(seen, 0x7F);
  EXPECT_EQ(after, 0);
  // The effects, in order on the store's bus and the debug link.
  const auto tx = storeTransactions(t0);
  const size_t logWrite = FindFrom(tx, 0, "W");              // 2: the log entry
  const size_t timeOut = FindFrom(tx, logWrite, "W02 01");   // 4: mode 1 stored ...
  const size_t timeOut2 = FindFrom(tx, timeOut, "W03 2D");   // ... with 45 s
  const size_t format = FindFrom(tx, timeOut2, "W00 01");    // 8: the store formatted
  const size_t reload = FindFrom(tx, format, "R02");         // ... and loaded
  const size_t powerCycle = FindFrom(tx, reload, "WFF 3C");  // 20: restart reason
  EXPECT_NE(powerCycle, SIZE_MAX) << ::testing::PrintToString(tx);
  sim::Nanos csFall = 0;
  for (const auto& [t, level] : board->pinHistory("PA15"))
    if (!level && t > t0 && csFall == 0) csFall = t;
  EXPECT_NE(csFall, 0u);  // 2: the host was reset with a capture
  EXPECT_EQ(host().reg(RegLastRebootReason), 0x12);
  EXPECT_EQ(MainWatchDogActive, 0);                      // 10 after the store's mode 1
  EXPECT_EQ(board->eeprom().byteAt(EeWatchdogMode), 1);  // 10 leaves the store alone
  EXPECT_EQ(board->eeprom().byteAt(EeKernelTimeOut), 120);
  EXPECT_EQ(board->eeprom().byteAt(EeRestartReason), 0x3C);
  EXPECT_EQ(GetVirtualEEPromData(RegKernelTimeOut), 120);
  EXPECT_EQ(GetVirtualEEPromData(RegServiceCommand), SerialHost.ActiveBufferRead);  // 40: the snapshot
  for (uint8_t r : {RegStoreReset, RegWatchdogControl, RegPowerCycle}) EXPECT_EQ(GetVirtualEEPromData(r), 0) << int(r);
  // The reboot request's entry was written first; the store reset then emptied the log.
  EXPECT_LT(logWrite, format);
  EXPECT_TRUE(host().log().empty());
}

// The host's store reset: the store formatted, the settings loaded from it
// (mode 1, 120 s) and the countdown stopped, whether it ran or not.
struct StoreResetCase {
  const char* what;
  uint8_t mode;
  int32_t countdown;  // -1 stopped
};

class StoreResetTest : public TriggerTest, public ::testing::WithParamInterface<StoreResetCase> {};

TEST_P(StoreResetTest, TheFormattedStoresSettingsWithTheCountdownStopped) {
  const StoreResetCase c = GetParam();
  ASSERT_EQ(host().setTimeOut(60), 0);
  board->callOnChip([&] {
    __disable_irq();
    MainWatchDogActive = c.mode;
    MainWatchDogKernelTimer = c.countdown;
    __enable_irq();
  });
  ASSERT_EQ(host().writeUnlocked(RegStoreReset, 1), 0);
  // The format's last byte is the restart reason's, erased.
  ASSERT_TRUE(board->runUntil([this] { return board->eeprom().byteAt(EeRestartReason) == 0xFF; }, 3 * sim::kSecond))
      << c.what;
  runMs(50);
  EXPECT_EQ(board->eeprom().byteAt(EeWatchdogMode), 1) << c.what;
  EXPECT_EQ(MainWatchDogActive, 1) << c.what;
  EXPECT_EQ(MainWatchDogKernelTimeOut, 120000) << c.what;
  EXPECT_EQ(host().reg(RegKernelTimeOut), 120) << c.what;
  EXPECT_EQ(host().reg(RegStoreReset), 0) << c.what;
  EXPECT_EQ(host().kernelTimer(), -1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Countdowns, StoreResetTest,
                         ::testing::Values(StoreResetCase{"armed, countdown stopped", 1, -1},
                                           StoreResetCase{"running, countdown counting", 3, 50000}));

TEST_F(TriggerTest, SnapshotHoldsTheLowBytesOfTheDiagnosticValues) {
  UartRxReInitCnt = 0x1234;
  UartRxErrHdlCnt = 0x0102;
  SysClkErrHdlCnt = 3;
  SysTickErrHdlCnt = 4;
  PWMErrHdlCnt = 0x0305;
  EXPECT_EQ(host().serviceCommand(0x10), 0);
  const auto snap = host().window().read(192, 16);
  ASSERT_EQ(snap.size(), 16u);
  EXPECT_EQ(snap[0], SerialHost.ActiveBufferRead);  // not the command 0x10
  EXPECT_EQ(snap[1], SerialHost.ActiveBufferWrite);
  EXPECT_EQ(std::vector<uint8_t>(snap.begin() + 9, snap.begin() + 14), (std::vector<uint8_t>{0x34, 0x02, 3, 4, 0x05}));
  EXPECT_EQ(snap[14], IWDGResetDetected);
  EXPECT_EQ(snap[15], EEDebugInfo & 0xFF);
}

TEST_F(TriggerTest, DumpOnTheSerialLineWithEveryValueZero) {
  const char* labels[] = {"SerialHost.ActiveBufferRead=",
                          "SerialHost.ActiveBufferWrite=",
                          "SerialHost.UsedBuffer=",
                          "SerialHost.Size.Read=",
                          "SerialHost.Complete.Read=",
                          "huart1.gState=",
                          "huart1.RxState=",
                          "huart1.RxXferCount=",
                          "huart1.RxXferSize=",
                          "UartRxReInitCnt=",
                          "UartRxErrHdlCnt=",
                          "SysClkErrHdlCnt=",
                          "SysTickErrHdlCnt=",
                          "PWMErrHdlCnt=",
                          "IWDGResetDetected=",
                          "EEDebugInfo="};
  std::vector<std::string> lines;
  board->callOnChip([&] {
    SerialHost.ActiveBufferRead = SerialHost.ActiveBufferWrite = SerialHost.UsedBuffer = 0;
    huart1.gState = huart1.RxState = 0;
    huart1.RxXferCount = huart1.RxXferSize = 0;
    EEDebugInfo = 0;
    SendDiagnosticDump();
  });
  ASSERT_TRUE(serialtest::WaitForLines(*board, 17, sim::kSecond));
  const auto& got = terminal().lines();
  EXPECT_EQ(got[0].text, "I2C-UART-DEBUG");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[1 + i].text, std::string(labels[i]) + "0x0 ");
  // The same through the host's service command, with the values as they are.
  terminal().clearReceived();
  EXPECT_EQ(host().serviceCommand(0x11), 0);
  ASSERT_TRUE(serialtest::WaitForLines(*board, 17, sim::kSecond));
  EXPECT_EQ(terminal().lines()[0].text, "I2C-UART-DEBUG");
  EXPECT_EQ(terminal().lines()[10].text.rfind("UartRxReInitCnt=0x", 0), 0u);
}

TEST_F(TriggerTest, SerialReInitCountsAndTheUnknownCommandDoesNothing) {
  const uint16_t before = UartRxReInitCnt;
  EXPECT_EQ(host().serviceCommand(0x80), 0);
  runMs(20);
  EXPECT_EQ(UartRxReInitCnt, before + 1);
  EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"});
  const auto logBefore = host().log();
  EXPECT_EQ(host().serviceCommand(0x12), 0);
  runMs(50);
  EXPECT_EQ(host().reg(RegServiceCommand), 0);
  EXPECT_EQ(host().log().size(), logBefore.size());
  EXPECT_EQ(board->restartCount(), 0);
}

TEST_F(TriggerTest, ReInitialisationLeavesTheWindowLockedWithBothTimersStopped) {
  host().announceReboot(0x07);  // its 10 s timer runs
  host().window().unlock();
  ASSERT_EQ(SecurityWriteEnable, 1);
  host().window().write(RegServiceCommand, {0x81});
  ASSERT_TRUE(board->runUntil([] { return (EETriggerData & TrigServiceCommand) == 0; }, sim::kSecond));
  ASSERT_TRUE(board->runUntil([] { return InitAllPrevDone == 1 && GetVirtualEEPromData(0) == 22; }, 3 * sim::kSecond));
  runMs(50);
  EXPECT_EQ(SecurityWriteEnable, 0);
  EXPECT_EQ(SecureKeyForTimeOut, 0u);
  EXPECT_EQ(I2CSecureKeyTimer, -1);
  EXPECT_EQ(I2CPlanedRebootReasonTimer, -1);
  EXPECT_EQ(host().reg(RegPlanedRebootReason), 0);  // the window was cleared
  EXPECT_EQ(host().reg(RegKernelTimeOut), 120);     // and the settings loaded again
  // A protected write is dropped now.
  host().window().write(RegKernelTimeOut, {50});
  EXPECT_EQ(host().reg(RegKernelTimeOut), 120);
  EXPECT_EQ(board->restartCount(), 0);
  for (const auto& l : terminal().lines()) EXPECT_NE(l.text, "SwVer KV8462 V1.27");
}

struct RestartCase {
  uint8_t command;
  sim::ResetCause cause;
  uint8_t reason;
  sim::Nanos within;
};

class ServiceRestartTest : public TriggerTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ServiceRestartTest, RestartCommandsLeaveTheirReasonAndOneEntry) {
  const RestartCase c = GetParam();
  const size_t entries = host().log().size();
  host().window().unlock();
  host().window().host().write(kWindowAddress7, {RegServiceCommand, c.command});
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, c.within));
  EXPECT_EQ(board->resets().back().cause, c.cause);
  ASSERT_TRUE(storetest::RunUntilStarted(*board));
  const auto log = host().log();
  ASSERT_EQ(log.size(), entries + 1);  // the command's entry; the start adds none
  EXPECT_EQ(log.back().code, 31);
  EXPECT_EQ(log.back().value, c.reason);
  EXPECT_EQ(EEDebugInfo, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Commands, ServiceRestartTest,
                         ::testing::Values(RestartCase{0x82, sim::ResetCause::Software, 0x3E, sim::kSecond},
                                           RestartCase{0x83, sim::ResetCause::Watchdog, 0x3F, 8 * sim::kSecond}));

TEST_F(TriggerTest, WatchdogTestWithTheWatchdogOffDoesNothing) {
  // As if the watchdog had not been started (the chip's keeps running, so the
  // flag is given back before it could expire).
  IWDGEnabled = 0;
  const size_t entries = host().log().size();
  EXPECT_EQ(host().serviceCommand(0x83), 0);
  EXPECT_EQ(host().reg(RegServiceCommand), 0);
  EXPECT_EQ(board->eeprom().byteAt(EeRestartReason), 0);
  IWDGEnabled = 1;
  runSeconds(8);
  EXPECT_EQ(board->restartCount(), 0);  // the main loop went on
  EXPECT_EQ(host().log().size(), entries);
}

TEST_F(TriggerTest, SupervisionOffThenReloadedFromTheStore) {
  ASSERT_EQ(host().setTimeOut(30), 0);
  host().reportProgress(0x01);
  host().completeBoot(0x81);
  ASSERT_EQ(MainWatchDogActive, 3);
  EXPECT_EQ(host().watchdogControl(0x80), 0);
  EXPECT_EQ(host().watchdogMode(), 0);
  EXPECT_EQ(host().kernelTimer(), -1);
  EXPECT_EQ(board->eeprom().byteAt(EeWatchdogMode), 3);  // the store keeps the mode
  EXPECT_EQ(host().reg(RegWatchdogControl), 0);
  EXPECT_EQ(host().watchdogControl(0x81), 0);
  runMs(10);
  EXPECT_EQ(host().watchdogMode(), 3);
  const int32_t left = host().kernelTimer();
  EXPECT_LE(left, 240000);
  EXPECT_GT(left, 239000);
  EXPECT_EQ(MainBootState, 4);
}

TEST_F(TriggerTest, ALockedResetCommandStandsWithoutEffectUntilAnUnlockedSnapshot) {
  host().window().write(RegServiceCommand, {0x82});  // locked: stored, no trigger
  runSeconds(1);
  EXPECT_EQ(host().reg(RegServiceCommand), 0x82);
  EXPECT_EQ(board->restartCount(), 0);
  EXPECT_EQ(host().serviceCommand(0x10), 0);
  EXPECT_EQ(host().reg(RegServiceCommand), SerialHost.ActiveBufferRead);
  EXPECT_EQ(board->restartCount(), 0);
}

TEST_F(TriggerTest, HostWritesOfEveryRegisterDuringAResetSequenceAndDuringInitAll) {
  // While the supervisor holds the host, and while it re-initialises itself,
  // the host writes every offset of the upper window, locked and unlocked.
  auto writeAll = [&](uint8_t fill) {
    // Every offset but the power cycle's (any value there, unlocked, cuts the power).
    for (int o = 128; o < 256; o += 16) {
      std::vector<uint8_t> bytes(16, fill);
      bytes.insert(bytes.begin(), static_cast<uint8_t>(o));
      if (o == 176) {
        board->host().write(kWindowAddress7, {176, fill, fill});
        bytes.erase(bytes.begin(), bytes.begin() + 3);
        bytes[0] = 179;
      }
      board->host().write(kWindowAddress7, bytes);
    }
  };
  host().requestReboot(0x12);
  ASSERT_TRUE(board->runUntil([] { return HostResetBySupervisor == 1; }, sim::kSecond));
  writeAll(0x00);  // still unlocked from the request: a store reset, time-out 0, ...
  ASSERT_TRUE(host().waitRunning());
  host().window().write(RegServiceCommand, {0x00});
  EXPECT_EQ(host().serviceCommand(0x81), 0);
  writeAll(0x12);  // during InitAll: served or cleared with the window
  ASSERT_TRUE(board->runUntil([] { return InitAllPrevDone == 1; }, 3 * sim::kSecond));
  runSeconds(3);
  EXPECT_EQ(board->restartCount(), 0);
  EXPECT_EQ(GetVirtualEEPromData(0), 22);  // the identification block rebuilt
  EXPECT_TRUE(host().lines().running());
  // The next request is served as usual.
  host().requestReboot(0x21);
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(host().reg(RegLastRebootReason), 0x21);
  EXPECT_EQ(host().log().back().code, 2);
  EXPECT_EQ(host().log().back().value, 0x21);
}

}  // namespace
