// Host reset and reboot control as the host lives it: a reboot it asks for,
// resets it announces or does not, its own reset edge during the
// supervisor's sequence, the uptime it is told afterwards, and a host that
// does not come out of reset.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/PWM.h"
#include "core/Tick.h"
#include "devices/real_time_clock.h"
#include "host_scenario.h"
#include "hostif/I2C.h"
#include "mcu/core_peripherals.h"
#include "store/EELogLayout.h"
#include "supervision/HostReset.h"
#include "supervision/KernelWatchdog.h"
#include "supervision/SPIBB.h"

namespace {

class HostResetTest : public HostBoardTest {};

TEST_F(HostResetTest, RebootRequestHoldsTheHostForTheCaptureAndLeavesItsReason) {
  board->recordPin("PC7");
  board->recordPin("PA15");
  host().debug().setRecords({{"pc", 0x1234}});
  const sim::Nanos t0 = board->now();
  // The host's write goes through whole: the request's clock read waits for its STOP.
  EXPECT_EQ(host().requestReboot(0x12), 0);
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  runMs(5);
  EXPECT_EQ(host().lastReset().cause, sim::HostResetLines::Cause::Supervisor);
  EXPECT_EQ(host().reg(RegLastRebootReason), 0x12);
  EXPECT_EQ(host().reg(RegRebootRequest), 0);
  EXPECT_EQ(host().reg(RegResetCause), 0x24);
  const auto log = host().log();
  ASSERT_EQ(log.size(), 2u);  // the start, then the request
  EXPECT_EQ(log[1].code, 2);
  EXPECT_EQ(log[1].value, 0x12);
  // PC7 low from before the capture (chip select falls) until after it (rises).
  const auto& pc7 = board->pinHistory("PC7");
  const auto& cs = board->pinHistory("PA15");
  ASSERT_GE(pc7.size(), 2u);
  ASSERT_GE(cs.size(), 2u);
  sim::Nanos pc7Fall = 0, pc7Rise = 0, csFall = 0, csRise = 0;
  for (const auto& [t, level] : pc7) {
    if (t < t0) continue;
    if (!level && pc7Fall == 0) pc7Fall = t;
    if (level && pc7Fall != 0 && pc7Rise == 0) pc7Rise = t;
  }
  for (const auto& [t, level] : cs) {
    if (t < t0) continue;
    if (!level && csFall == 0) csFall = t;
    if (level && csFall != 0 && csRise == 0) csRise = t;
  }
  EXPECT_LT(pc7Fall, csFall);
  EXPECT_LT(csRise, pc7Rise);
  EXPECT_EQ(StateMem.Count, 1);
  EXPECT_EQ(StateMem.Value[0], 0x1234u);
}

// A host may end its write with a repeated START to another address and
// never address the window again before its STOP: the STOP still ends the
// window's transaction, so the request is served and the next read answers.
TEST_F(HostResetTest, ARequestEndedByARepeatedStartToAnotherAddressIsServedAtTheStop) {
  host().markResets();
  host().window().unlock();
  const auto r = host().window().host().transfer({{kWindowAddress7, false, {130, 0x12}}, {0x00, true, {}, 1}});
  EXPECT_EQ(r.status, -ENXIO);  // nobody answers the second address
  const auto id = host().window().host().writeRead(kWindowAddress7, {0}, 1);
  EXPECT_EQ(id.status, 0);
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(host().reg(RegLastRebootReason), 0x12);
}

// The supervisor's clock reads share I2C1 with the host: a host that keeps
// reading the window through a request and the reset it causes gets the
// window's bytes whenever its read succeeds, never a read cut off midway.
TEST_F(HostResetTest, HostReadsThroughARequestAndItsResetAreNeverCutOff) {
  auto& h = host().window().host();
  const auto expected = h.writeRead(kWindowAddress7, {0}, 27);
  ASSERT_EQ(expected.status, 0);
  host().markResets();
  ASSERT_EQ(h.write(kWindowAddress7, {127, 0x04, 0x58, 0x58, 0x05, 0x05}).status, 0);
  host().window().unlock();
  // Boot progress 0xA1 and a reboot request, written in one transfer.
  ASSERT_EQ(h.write(kWindowAddress7, {127, 0x21, 0x21, 0xA1, 0x00, 0x00}).status, 0);
  board->runFor(20 * sim::kMilli);
  for (int i = 0; i < 200; ++i) {
    const auto r = h.writeRead(kWindowAddress7, {0}, 27);
    if (r.status == 0) {
      EXPECT_EQ(r.data, expected.data) << "read " << i << " at " << board->now();
    }
    board->runFor(sim::kMilli / 4);
  }
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
}

struct OwnResetCase {
  const char* what;
  uint8_t mode;               // watchdog mode before the reset
  int announceSecondsBefore;  // -1: nothing announced
  uint8_t progress;
  int expectCode;
  int expectValue;  // -1: the uptime
  uint8_t expectCause;
};

class OwnResetTest : public HostResetTest, public ::testing::WithParamInterface<OwnResetCase> {};

TEST_P(OwnResetTest, TheHostResettingItselfIsLoggedByWhatItSaidBefore) {
  const OwnResetCase c = GetParam();
  MainWatchDogActive = c.mode;
  host().reportProgress(c.progress);
  if (c.announceSecondsBefore >= 0) {
    host().announceReboot(0x07);
    runSeconds(c.announceSecondsBefore);
  }
  host().resetItself();
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  runMs(5);
  EXPECT_EQ(host().reg(RegResetCause), c.expectCause) << c.what;
  const auto log = host().log();
  ASSERT_EQ(log.size(), 2u) << c.what;
  EXPECT_EQ(log[1].code, c.expectCode) << c.what;
  if (c.expectValue >= 0) {
    EXPECT_EQ(log[1].value, c.expectValue) << c.what;
  } else {
    EXPECT_EQ(log[1].value, 0) << c.what;  // under a minute of uptime
  }
  if (c.expectCode == 2) {
    EXPECT_EQ(host().reg(RegLastRebootReason), 0x07) << c.what;
  }
  // The sequence ends with the host out of reset and PC7 released.
  EXPECT_TRUE(board->pin("PC7"));
  EXPECT_TRUE(board->pin("PC6"));
}

INSTANTIATE_TEST_SUITE_P(Announcement, OwnResetTest,
                         ::testing::Values(OwnResetCase{"announced 3 s before", 1, 3, 0x85, 2, 7, 0x24},
                                           OwnResetCase{"announced 11 s before: forgotten", 1, 11, 0x85, 5, -1, 0x63},
                                           OwnResetCase{"unannounced in mode 3 during boot", 3, -1, 0x02, 3, 2, 0x63},
                                           OwnResetCase{"unannounced in mode 3 after boot", 3, -1, 0x82, 5, -1, 0x63},
                                           OwnResetCase{"unannounced in mode 1", 1, -1, 0x02, 5, -1, 0x63}));

TEST_F(HostResetTest, AnnouncedReasonIsClearedTenSecondsAfterItsWrite) {
  host().announceReboot(0x07);
  runSeconds(9.9);
  EXPECT_EQ(host().reg(RegPlanedRebootReason), 0x07);
  runSeconds(1.1);
  EXPECT_EQ(host().reg(RegPlanedRebootReason), 0);
}

// A store reset 9 s after the announcement keeps the main loop formatting
// past the end of the 10 s, and the host's reset edge waits for the format's
// end. What the edge means is what held at the edge: a reset 10.3 s after
// the announcement, inside the format, is unannounced (the reason's life was
// over); one 9.5 s after it is announced, although its reaction runs after
// the 10 s.
struct LateReactionCase {
  const char* what;
  int resetMs;      // after the announcement
  int code, value;  // value -1: the uptime (0)
  uint8_t cause;
};

class LateReactionTest : public HostResetTest, public ::testing::WithParamInterface<LateReactionCase> {};

TEST_P(LateReactionTest, AResetWaitingForTheFormatIsTakenAsItStoodAtTheEdge) {
  const LateReactionCase c = GetParam();
  const sim::Nanos announced = board->now();
  host().announceReboot(0x07);
  runSeconds(9);
  ASSERT_EQ(host().writeUnlocked(RegStoreReset, 1), 0);
  board->scheduler().at(announced + c.resetMs * sim::kMilli, [this] { board->hostReset().resetSelf(); });
  host().markResets();
  ASSERT_TRUE(host().waitForResets(1, 5 * sim::kSecond)) << c.what;
  EXPECT_GT(board->now() - announced, 10 * sim::kSecond) << c.what << ": the reaction ran after the 10 s";
  const auto log = host().log();
  ASSERT_FALSE(log.empty()) << c.what;
  EXPECT_EQ(log.back().code, c.code) << c.what;
  EXPECT_EQ(log.back().value, c.value < 0 ? 0 : c.value) << c.what;
  EXPECT_EQ(host().reg(RegResetCause), c.cause) << c.what;
  EXPECT_EQ(host().reg(RegLastRebootReason), c.code == 2 ? 0x07 : 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Announcement, LateReactionTest,
    ::testing::Values(LateReactionCase{"reset 10.3 s after, inside the format: ran out", 10300, 5, -1, 0x63},
                      LateReactionCase{"reset 9.5 s after, its reaction after the 10 s", 9500, 2, 7, 0x24}));

TEST_F(HostResetTest, TheHostsOwnEdgeDuringTheSupervisorsResetMakesNoEntry) {
  // The host resets itself again 20 ms after it came out of the supervisor's reset,
  // inside the sequence's 100 ms pause.
  host().lines().setResetStorm(true, 20 * sim::kMilli);
  host().requestReboot(0x12);
  ASSERT_TRUE(board->runUntil([&] { return host().resetsSeen() >= 2; }, 3 * sim::kSecond));
  host().lines().setResetStorm(false);
  ASSERT_TRUE(host().waitRunning());
  runMs(200);
  const auto log = host().log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].code, 2);
  EXPECT_EQ(host().reg(RegResetCause), 0x24);
  EXPECT_EQ(HostResetPending, 0);
}

TEST_F(HostResetTest, UptimeBeforeRebootIsTheMinutesSinceThePreviousReboot) {
  board->rtc().setPulseEnabled(false);  // no clock pulse turns the colour on meanwhile
  runSeconds(3 * 60 + 5);
  BlinkColor = 0x00FF00u;
  ColorState = 2;
  TempSendTimer = 500;
  VoltageReadTimer = 500;
  FanRprmReadTimer = 500;
  MinuteTick = 40;  // the host's reboot 20 s before its uptime's next minute
  host().resetItself();
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));

  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(host().reg(RegUptimeBeforeReboot), 3);
  EXPECT_EQ(SystemUpTimer, 0);
  EXPECT_EQ(BlinkColor, kColorStart);
  EXPECT_EQ(BackupColor, kColorStart);
  EXPECT_NE(ColorState, 2);  // held (0), or released by the colour input (1); green no more
  EXPECT_EQ(TempSendTimer, -1);
  EXPECT_EQ(VoltageReadTimer, -1);
  EXPECT_EQ(FanRprmReadTimer, -1);
  EXPECT_LT(MinuteTick, 10) << "the uptime's seconds count from the reboot";
  runSeconds(30);
  EXPECT_EQ(SystemUpTimer, 0) << "no minute of uptime 30 s after the reboot";
  // Saturated at 255 minutes.
  SystemUpTimer = 255;
  host().resetItself();
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  EXPECT_EQ(host().reg(RegUptimeBeforeReboot), 255);
  EXPECT_EQ(host().log().back().value, 127);
}

TEST_F(HostResetTest, AHostStuckInResetEndsTheWaitAfterAboutOneAndAHalfSeconds) {
  host().lines().setStuck(true);
  board->recordPin("PC7");
  const sim::Nanos t0 = board->now();
  host().requestReboot(0x12);
  ASSERT_TRUE(board->runUntil([] { return HostResetBySupervisor == 1; }, sim::kSecond));
  ASSERT_TRUE(board->runUntil([] { return HostResetBySupervisor == 0; }, 5 * sim::kSecond));
  // PC7 released after the capture, then 1.5 s of waiting and the 100 ms pause.
  sim::Nanos release = 0;
  for (const auto& [t, level] : board->pinHistory("PC7"))
    if (t > t0 && level && release == 0) release = t;
  ASSERT_NE(release, 0u);
  const double waitedMs = static_cast<double>(board->now() - release) / 1e6;
  EXPECT_GE(waitedMs, 1600.0);
  EXPECT_LE(waitedMs, 1610.0);
  EXPECT_FALSE(board->pin("PC6"));
  EXPECT_EQ(host().reg(RegResetCause), 0x24);  // the sequence went on as if the host had come out
  host().lines().setStuck(false);
  ASSERT_TRUE(host().waitRunning());
}

}  // namespace
