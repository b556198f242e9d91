// Polling loops in virtual time: a run of identical reads of a status
// register is charged up to the next event at once, and nothing the
// firmware or the board can see changes: the same times, the same cycles,
// the same values, the same serial lines, pin edges and stored bytes as
// read by read. A fixed busy wait between the reads counts as part of the
// loop. Registers the model does not mark, reads with anything else in
// between, and steps the board watches are read one by one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/eeprom_24c02.h"
#include "devices/host_processor.h"
#include "devices/host_window_client.h"
#include "devices/sensor_device.h"
#include "devices/serial_terminal.h"
#include "devices/temp_monitor.h"
#include "mcu/chip.h"
#include "mcu/scheduler.h"

namespace {

constexpr uint32_t kRccCr = 0x40021000u, kRccAhbEnr = 0x40021014u, kRccCir = 0x40021008u;
constexpr uint32_t kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kGpioAIdr = 0x48000010u;

// What a loop on a bare chip saw: when it ended, the cycles charged, the
// iterations it made, the board's time steps, and the reads skipped.
struct LoopResult {
  sim::Nanos end = 0;
  uint64_t charged = 0;
  uint64_t iterations = 0;
  std::vector<sim::Nanos> steps;
  uint64_t skipped = 0;
};

struct LoopCase {
  const char* name;
  // The loop's body, one iteration; false ends it. `stop` is set by the
  // board's time step at the run limit.
  std::function<bool(sim::Chip&, const bool& stop, uint64_t iteration)> body;
  sim::Nanos runLimit;  // from the start; kNever: none
  bool watchEveryStep;
  bool countsMustMatch;  // a loop bounded by its count: the same iterations
  bool skips;            // whether fast forward applies
};

LoopResult RunLoop(const LoopCase& c, bool fastForward) {
  sim::Scheduler sched;
  sim::Chip chip(sched);
  chip.setFastForwardPolls(fastForward);
  chip.watchEveryStep = false;
  chip.busWrite(kRccAhbEnr, chip.busRead(kRccAhbEnr) | (1u << 17));  // port A clocked
  // The PLL locks 100 us after it is switched on; a timer of its own 30 us in.
  chip.busWrite(kRccCr, chip.busRead(kRccCr) | kPllOn);
  bool otherEvent = false;
  sched.after(30 * sim::kMicro, [&otherEvent] { otherEvent = true; });
  // One more after the lock: a run of reads past the lock has a limit.
  sched.after(200 * sim::kMicro, [] {});
  LoopResult r;
  bool stop = false;
  const sim::Nanos start = chip.now();
  chip.runLimit = c.runLimit == sim::kNever ? sim::kNever : start + c.runLimit;
  chip.watchEveryStep = c.watchEveryStep;
  chip.onTimeStep = [&] {
    r.steps.push_back(chip.now() - start);
    if (chip.now() >= chip.runLimit) stop = true;
  };
  while (c.body(chip, stop, r.iterations)) ++r.iterations;
  r.end = chip.now() - start;
  r.charged = chip.instructionsCharged();
  r.skipped = chip.readsSkipped();
  EXPECT_TRUE(otherEvent || r.end < 30 * sim::kMicro) << c.name << ": the scheduler's other event ran";
  EXPECT_TRUE(chip.violations().empty()) << c.name << ": " << chip.violations().front();
  return r;
}

TEST(PollFastForward, ALoopOnABareChipSeesWhatItSeesReadByRead) {
  const auto untilPllReady = [](sim::Chip& chip, const bool& stop, uint64_t) {
    return (chip.busRead(kRccCr) & kPllRdy) == 0u && !stop;
  };
  // A calibrated busy wait between the reads (the serial driver's flag wait).
  const auto waitingUntilPllReady = [](sim::Chip& chip, const bool& stop, uint64_t) {
    const bool locked = (chip.busRead(kRccCr) & kPllRdy) != 0u;
    if (locked || stop) return false;
    chip.busyWait(64);
    return true;
  };
  const LoopCase cases[] = {
      {"polling the PLL's ready flag", untilPllReady, sim::kNever, false, false, true},
      {"a run limit before the lock", untilPllReady, 42 * sim::kMicro, false, false, true},
      {"the board watching every step", untilPllReady, sim::kNever, true, false, false},
      {"a write between the reads",
       [](sim::Chip& chip, const bool&, uint64_t) {
         chip.busWrite(kRccCir, 0u);
         return (chip.busRead(kRccCr) & kPllRdy) == 0u;
       },
       sim::kNever, false, false, false},
      {"an intrinsic between the reads",
       [](sim::Chip& chip, const bool&, uint64_t) {
         chip.spendCycles(1);
         return (chip.busRead(kRccCr) & kPllRdy) == 0u;
       },
       sim::kNever, false, false, false},
      // Whole rounds of read and wait are charged at once, and the PLL's
      // lock, coming due inside a wait, is seen by the next read.
      {"a busy wait between the reads", waitingUntilPllReady, sim::kNever, false, false, true},
      {"a busy wait and a run limit", waitingUntilPllReady, 42 * sim::kMicro, false, false, true},
      {"waits of changing length between the reads",
       [](sim::Chip& chip, const bool&, uint64_t i) {
         const bool locked = (chip.busRead(kRccCr) & kPllRdy) != 0u;
         chip.busyWait(i % 2 == 0 ? 64 : 65);
         return !locked;
       },
       sim::kNever, false, false, false},
      {"two waits between the reads",
       [](sim::Chip& chip, const bool&, uint64_t) {
         const bool locked = (chip.busRead(kRccCr) & kPllRdy) != 0u;
         chip.busyWait(32);
         chip.busyWait(32);
         return !locked;
       },
       sim::kNever, false, false, false},
      {"two registers by turns",
       [](sim::Chip& chip, const bool&, uint64_t) {
         static_cast<void>(chip.busRead(kRccAhbEnr));
         return (chip.busRead(kRccCr) & kPllRdy) == 0u;
       },
       sim::kNever, false, false, false},
      {"a pin polled a counted number of times",
       [](sim::Chip& chip, const bool&, uint64_t i) {
         static_cast<void>(chip.busRead(kGpioAIdr));
         return i + 1 < 30000;
       },
       sim::kNever, false, true, false},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopResult on = RunLoop(c, true);
    const LoopResult off = RunLoop(c, false);
    EXPECT_EQ(on.end, off.end);
    EXPECT_EQ(on.charged, off.charged);
    EXPECT_EQ(on.steps, off.steps);
    EXPECT_EQ(off.skipped, 0u);
    if (c.countsMustMatch) {
      EXPECT_EQ(on.iterations, off.iterations);
    }
    if (c.skips) {
      EXPECT_GT(on.skipped, 0u);
      EXPECT_LT(on.iterations, off.iterations);
    } else {
      EXPECT_EQ(on.skipped, 0u);
    }
  }
}

// ---- whole board: the firmware's own loops

// Everything a scenario leaves that the firmware or a test can observe.
struct BoardRecord {
  std::vector<std::pair<sim::Nanos, std::string>> lines;
  std::vector<std::pair<sim::Nanos, std::vector<uint8_t>>> hostReads;
  std::vector<std::vector<std::pair<sim::Nanos, bool>>> pins;
  std::vector<uint8_t> eeprom;
  std::vector<std::pair<sim::Nanos, int>> resets;
  sim::Nanos end = 0;
  uint64_t charged = 0;
  uint64_t skipped = 0;
};

const char* const kRecordedPins[] = {"PB10", "PB11", "PB6", "PB7", "PA9", "PA1", "PF4", "PC9", "PC0", "PC1"};

struct BoardCase {
  const char* name;
  std::function<void(sim::Board&)> before;  // before power-on
  std::function<void(sim::Board&)> run;     // the scenario
};

BoardRecord RunBoard(const BoardCase& c, bool fastForward) {
  boardtest::CheckedBoard board;
  board.chip().setFastForwardPolls(fastForward);
  for (const char* p : kRecordedPins) board.recordPin(p);
  if (c.before) c.before(board);
  BoardRecord r;
  board.powerOn();
  c.run(board);
  for (const auto& l : board.terminal().lines()) r.lines.emplace_back(l.time, l.text);
  for (const char* p : kRecordedPins) r.pins.push_back(board.pinHistory(p));
  r.eeprom.assign(board.eeprom().contents().begin(), board.eeprom().contents().end());
  for (const auto& x : board.resets()) r.resets.emplace_back(x.time, static_cast<int>(x.cause));
  r.end = board.now();
  r.charged = board.chip().instructionsCharged();
  r.skipped = board.chip().readsSkipped();
  return r;
}

// The host reads the window every 100 ms without blocking (the transfers
// run in virtual time beside the firmware), a console command every second.
void Traffic(sim::Board& board, int seconds, std::vector<std::pair<sim::Nanos, std::vector<uint8_t>>>* reads) {
  for (int s = 0; s < seconds; ++s) {
    const char* const commands[] = {"GetTemperature", "SetLogEntry 40 7", "GetPowerSense"};
    board.terminal().typeLine(commands[s % 3]);
    for (int i = 0; i < 10; ++i) {
      if (!board.host().busy()) {
        board.host().startTransfer(
            {sim::HostProcessor::Message{sim::HostWindowClient::kAddress7, false, {0x00}},
             sim::HostProcessor::Message{sim::HostWindowClient::kAddress7, true, {}, 4}},
            [&board, reads](const sim::HostProcessor::Result& res) { reads->emplace_back(board.now(), res.data); });
      }
      board.runFor(100 * sim::kMilli);
    }
  }
}

TEST(PollFastForward, TheFirmwareSeesAndDoesTheSameWithItAndWithout) {
  std::vector<std::pair<sim::Nanos, std::vector<uint8_t>>> reads[2];
  int run = 0;
  const BoardCase cases[] = {
      {"host traffic, console and a temperature change", nullptr,
       [&](sim::Board& board) {
         board.runFor(sim::kSecond);
         board.tempMonitor(0x9A).setTemperature(1, 71.5);
         Traffic(board, 2, &reads[run]);
       }},
      {"a sensor holding the bus, then letting go", nullptr,
       [&](sim::Board& board) {
         board.runFor(sim::kSecond);
         board.sensorDevice(0x9C)->setHoldingBus(true);
         Traffic(board, 1, &reads[run]);
         board.sensorDevice(0x9C)->setHoldingBus(false);
         Traffic(board, 1, &reads[run]);
       }},
      {"a sensor gone from the bus", nullptr,
       [&](sim::Board& board) {
         board.sensorDevice(0x80)->setPresent(false);
         Traffic(board, 2, &reads[run]);
       }},
      {"the PLL not locking at start-up", [](sim::Board& board) { board.faults().failNext("oscillator", 1); },
       [&](sim::Board& board) { Traffic(board, 2, &reads[run]); }},
      {"a power cycle in the middle", nullptr,
       [&](sim::Board& board) {
         Traffic(board, 1, &reads[run]);
         board.powerCycle(5 * sim::kMilli);
         Traffic(board, 2, &reads[run]);
       }},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    reads[0].clear();
    reads[1].clear();
    run = 0;
    BoardRecord on = RunBoard(c, true);
    on.hostReads = reads[0];
    run = 1;
    BoardRecord off = RunBoard(c, false);
    off.hostReads = reads[1];
    EXPECT_GT(on.skipped, 0u);
    EXPECT_EQ(off.skipped, 0u);
    EXPECT_FALSE(off.lines.empty());
    EXPECT_FALSE(off.hostReads.empty());
    EXPECT_EQ(on.lines, off.lines);
    EXPECT_EQ(on.hostReads, off.hostReads);
    for (size_t i = 0; i < std::size(kRecordedPins); ++i) {
      EXPECT_EQ(on.pins[i], off.pins[i]) << kRecordedPins[i];
    }
    EXPECT_EQ(on.eeprom, off.eeprom);
    EXPECT_EQ(on.resets, off.resets);
    EXPECT_EQ(on.end, off.end);
    EXPECT_EQ(on.charged, off.charged);
  }
}

// A blocking host transfer (HostProcessor::transfer) watches the board's
// steps only from the transfer's end on: it returns at the step where a run
// checking after every step would stop, while the firmware's polling loops
// (here the serial reply going out) run in virtual time meanwhile.
TEST(PollFastForward, ABlockingHostTransferEndsWhereAWatchedRunEnds) {
  struct Seen {
    std::vector<std::pair<sim::Nanos, std::vector<uint8_t>>> reads;
    std::vector<std::pair<sim::Nanos, std::string>> lines;
    uint64_t charged = 0;
    uint64_t skipped = 0;
  };
  const auto run = [](bool blocking) {
    boardtest::CheckedBoard board;
    board.runFor(sim::kSecond);
    Seen seen;
    const uint64_t skippedBefore = board.chip().readsSkipped();
    for (int round = 0; round < 3; ++round) {
      board.terminal().typeLine("GetSwVer");
      board.runFor(3 * sim::kMilli);  // the line is in; the reply starts going out
      for (int i = 0; i < 12; ++i) {
        sim::HostProcessor::Result r;
        if (blocking) {
          r = board.host().writeRead(sim::HostWindowClient::kAddress7, {0x00}, 4);
        } else {
          bool finished = false;
          board.host().startTransfer({sim::HostProcessor::Message{sim::HostWindowClient::kAddress7, false, {0x00}},
                                      sim::HostProcessor::Message{sim::HostWindowClient::kAddress7, true, {}, 4}},
                                     [&](const sim::HostProcessor::Result& res) {
                                       r = res;
                                       finished = true;
                                     });
          EXPECT_TRUE(board.runUntil([&finished] { return finished; }, 50 * sim::kMilli));
        }
        EXPECT_TRUE(r.ok());
        seen.reads.emplace_back(board.now(), r.data);
      }
      board.runFor(sim::kSecond);
    }
    for (const auto& l : board.terminal().lines()) seen.lines.emplace_back(l.time, l.text);
    seen.charged = board.chip().instructionsCharged();
    seen.skipped = board.chip().readsSkipped() - skippedBefore;
    return seen;
  };
  const Seen blocking = run(true);
  const Seen watched = run(false);
  EXPECT_EQ(blocking.reads, watched.reads);
  EXPECT_EQ(blocking.lines, watched.lines);
  EXPECT_EQ(blocking.charged, watched.charged);
  EXPECT_GT(blocking.skipped, watched.skipped);
}

}  // namespace
