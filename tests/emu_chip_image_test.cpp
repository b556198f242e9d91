// The chip image on the emulated Cortex-M0: the image the chip build made
// runs on the same board models as the linked firmware, on the same
// fixture ladder (every board here is made with the image). And small
// hand-assembled images whose faults the core must report as the chip
// would take them, never as a crash of the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "board_fixture.h"
#include "devices/eeprom_24c02.h"
#include "devices/real_time_clock.h"
#include "emu/chip_image.h"
#include "emu/emulated_core.h"
#include "hostif/I2C.h"
#include "mcu/chip.h"
#include "mcu/core_peripherals.h"
#include "mcu/flash_memory.h"
#include "register_window.h"
#include "serial_console.h"
#include "store_scenario.h"

namespace {

const bool kEmulated = [] {
  boardtest::SetBoardOptions(sim::BoardOptions{boardtest::BuiltChipImage()});
  return true;
}();

using Lines = std::vector<std::string>;
const std::string kVersion = "SwVer KV8462 V1.27";

}  // namespace

TEST_F(SerialBoardTest, EmulatedImageAnswersTheSerialConsole) {
  ASSERT_NE(board->emulatedCore(), nullptr);
  struct Case {
    std::string line;
    Lines reply;
  };
  const Case cases[] = {
      {"GetSwVer", {kVersion}},
      {"  GetSwVer 1 2 3", {kVersion}},
      {"getswver", {}},
      {"SetTemperature 215", {"Ack"}},
      {"GetDebugMsg", {"DBG: URXInit=0 URXErr=0"}},
      {std::string("\0\0\0", 3), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.line), c.reply) << '"' << c.line << '"';
  EXPECT_EQ(terminal().garbledCharacters(), 0u);
}

// The resident memory of the process's writable code mappings (the
// engine's buffer of translated code), in kB; -1 when there is none.
long TranslatedCodeKb() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool code = false, any = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      code = line.compare(space + 1, 4, "rwxp") == 0;
      any = any || code;
    } else if (code && line.rfind("Rss:", 0) == 0) {
      kb += std::stol(line.substr(4));
    }
  }
  return any ? kb : -1;
}

// The image's tick handler runs from RAM, in the page of the variables the
// firmware stores to all the time, so the engine translates it again and
// again into fresh room of its code buffer: a long run keeps the same
// memory all the same, and the core answers as before across the engine's
// renewals (every few board seconds).
TEST_F(SerialBoardTest, EmulatedImageKeepsItsMemoryOverALongRun) {
  board->runFor(6 * sim::kSecond);
  const long before = TranslatedCodeKb();
  ASSERT_GE(before, 0) << "no code buffer of the engine found";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(exchange("GetSwVer"), Lines{kVersion}) << i;
    board->runFor(4 * sim::kSecond);
  }
  const long grown = TranslatedCodeKb() - before;
  EXPECT_LT(grown, 1024) << "kB more translated code after 40 board seconds";
  EXPECT_EQ(board->restartCount(), 0);
}

TEST_F(SerialBoardTest, EmulatedImageWritesItsLog) {
  sim::CalendarTime t;
  ASSERT_TRUE(sim::CalendarTime::parse("2025-03-14 09:26:53", &t));
  board->rtc().setTime(t);
  const size_t before = storetest::EntriesOldestFirst(board->eeprom().contents()).size();
  ASSERT_FALSE(exchange("ShowLogEntries", 300 * sim::kMilli).empty());  // the readout, then live announcements
  const auto lines = exchange("SetLogEntry 32 127", 200 * sim::kMilli);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ack");
  EXPECT_EQ(lines[1], "LogEntries+ 14 3 9 26 53 32 127");
  const auto entries = storetest::EntriesOldestFirst(board->eeprom().contents());
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().code, 32);
  EXPECT_EQ(entries.back().value, 127);
}

TEST_F(HostWindowTest, EmulatedImageServesTheWindowAndItsUnlock) {
  const std::vector<uint8_t> id = window().read(0, 23);
  EXPECT_EQ(id, DocumentedIdBlock());
  EXPECT_EQ(boardtest::FirmwareValue(*board, "SecurityWriteEnable", SecurityWriteEnable), 0u);
  window().unlock();
  board->runFor(2 * sim::kMilli);
  EXPECT_EQ(boardtest::FirmwareValue(*board, "SecurityWriteEnable", SecurityWriteEnable), 1u);
}

// An interrupt whose vector is the default handler never returns: the main
// loop stops refreshing the independent watchdog, which restarts the chip;
// the image starts again from its reset vector, and again after a power cycle.
TEST_F(SerialBoardTest, EmulatedImageSurvivesAWatchdogResetAndAPowerCycle) {
  constexpr int kUnhandledIrq = 8;
  sim::CorePeripherals& nvic = board->chip().core();
  nvic.write(0x100, 1u << kUnhandledIrq);  // NVIC_ISER
  nvic.setExceptionPending(sim::kIrqBase + kUnhandledIrq);
  ASSERT_TRUE(board->runUntil([&] { return board->restartCount() == 1; }, 8 * sim::kSecond));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::Watchdog);
  expectViolation("handler (vector 24) has not returned");
  ASSERT_TRUE(serialtest::WaitForLines(*board, 1, serialtest::kBannerTimeout));
  EXPECT_EQ(terminal().lines().back().text, kVersion);
  board->powerCycle();
  terminal().clearReceived();
  ASSERT_TRUE(serialtest::WaitForBanner(*board));
  EXPECT_EQ(board->resets().back().cause, sim::ResetCause::PowerOn);
  EXPECT_EQ(exchange("GetSwVer"), Lines{kVersion});
}

// ---- hand-assembled images

namespace {

// A raw image: the vector table (initial SP, reset at 0x100, HardFault at
// 0x180 sleeping for ever, SysTick as given) and code at 0x100.
std::string WriteImage(const std::string& name, uint32_t initialSp, const std::vector<uint16_t>& code,
                       uint32_t sysTickVector = 0, const std::vector<uint16_t>& atSysTick = {}) {
  std::vector<uint8_t> image(0x200, 0);
  const auto word = [&image](uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const auto halfwords = [&image](uint32_t at, const std::vector<uint16_t>& hw) {
    for (size_t i = 0; i < hw.size(); ++i) {
      image[at + 2 * i] = static_cast<uint8_t>(hw[i]);
      image[at + 2 * i + 1] = static_cast<uint8_t>(hw[i] >> 8);
    }
  };
  word(0, initialSp);
  word(4, 0x08000101u);
  word(3 * 4, 0x08000181u);
  word(15 * 4, sysTickVector);
  halfwords(0x100, code);
  halfwords(0x180, {0xBF30, 0xE7FD});  // wfi; b to the wfi
  halfwords(0x1C0, atSysTick);
  const std::string path = std::string(BINARY_DIR) + "/emu_" + name + ".bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  return path;
}

// SysTick every 100 cycles with its interrupt, then wfi for ever:
//   ldr r0, =0xE000E010; movs r1, #100; str r1, [r0, #4]; movs r1, #7;
//   str r1, [r0]; wfi; b to the wfi; (pad); .word 0xE000E010
const std::vector<uint16_t> kStartSysTick = {0x4803, 0x2164, 0x6041, 0x2107, 0x6001,
                                             0xBF30, 0xE7FD, 0x0000, 0xE010, 0xE000};

}  // namespace

TEST(EmulatedCoreFaults, EachFaultIsAHardFaultWithTheAddressAndTheInstruction) {
  struct Case {
    const char* name;
    uint32_t initialSp;
    std::vector<uint16_t> code;
    uint32_t sysTickVector;
    std::vector<uint16_t> atSysTick;
    const char* reported;
  };
  const Case cases[] = {
      // movs r0, #1; ldr r1, [r0]
      {"unaligned",
       0x20002000u,
       {0x2001, 0x6801},
       0,
       {},
       "HardFault: unaligned access at 0x00000001, instruction 0x6801 at 0x08000102"},
      {"undefined", 0x20002000u, {0xDE00}, 0, {}, "HardFault: undefined instruction, instruction 0xDE00 at 0x08000100"},
      // movs r0, #0x60; lsls r0, r0, #24; ldr r1, [r0]
      {"unmapped",
       0x20002000u,
       {0x2060, 0x0600, 0x6801},
       0,
       {},
       "HardFault: 4-byte load of 0x60000000, outside memory, instruction 0x6801 at 0x08000104"},
      // movs r0, #1; lsls r0, r0, #27; str r0, [r0]
      {"flash_store",
       0x20002000u,
       {0x2001, 0x06C0, 0x6000},
       0,
       {},
       "HardFault: 4-byte store to flash at 0x08000000, instruction 0x6000 at 0x08000104"},
      // bx to an address in RAM's hole: movs r0, #0x31; lsls r0, r0, #24; bx r0
      {"bad_branch",
       0x20002000u,
       {0x2031, 0x0600, 0x4700},
       0,
       {},
       "HardFault: instruction fetch from 0x31000000, outside code memory, branch by instruction 0x4700 at 0x08000104"},
      // The page of the EXC_RETURN values holds nothing to load, store or
      // run: movs r0, #1; negs r0, r0; lsls r0, r0, #12 (0xFFFFF000), then
      // ldr r1, [r0] / str r0, [r0] / adds r0, #1; bx r0 (thread mode).
      {"return_page_load",
       0x20002000u,
       {0x2001, 0x4240, 0x0300, 0x6801},
       0,
       {},
       "HardFault: 4-byte load of 0xFFFFF000, outside memory, instruction 0x6801 at 0x08000106"},
      {"return_page_store",
       0x20002000u,
       {0x2001, 0x4240, 0x0300, 0x6000},
       0,
       {},
       "HardFault: 4-byte store of 0xFFFFF000, outside memory, instruction 0x6000 at 0x08000106"},
      {"return_page_branch",
       0x20002000u,
       {0x2001, 0x4240, 0x0300, 0x3001, 0x4700},
       0,
       {},
       "HardFault: instruction fetch from 0xFFFFF000, outside code memory, branch by instruction 0x4700 at "
       "0x08000108"},
      {"no_vector",
       0x20002000u,
       kStartSysTick,
       0,
       {},
       "HardFault: vector 15 (SysTick) holds 0x00000000: no handler there"},
      {"stack_outside_ram",
       0x20000010u,
       kStartSysTick,
       0x080001C1u,
       {0x4770},
       "lock-up: exception frame at 0x1FFFFFF0 outside RAM (stack overflow)"},
      // The tick handler is `b .`.
      {"endless_handler",
       0x20002000u,
       kStartSysTick,
       0x080001C1u,
       {0xE7FE},
       "the SysTick handler (vector 15) has not returned for 1000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteImage(c.name, c.initialSp, c.code, c.sysTickVector, c.atSysTick);
    boardtest::CheckedBoard board(sim::BoardOptions{path});
    board.expectViolation(c.reported);
    board.runFor(2100 * sim::kMilli);
    ASSERT_FALSE(board.emulatedCore()->faults().empty());
    EXPECT_NE(board.emulatedCore()->faults().front().text.find(c.reported), std::string::npos)
        << board.emulatedCore()->faults().front().text;
    std::remove(path.c_str());
  }
}

// A tick handler that returns: exception entry and return keep the thread's
// registers and stack, and the handler runs once per wrap.
TEST(EmulatedCoreFaults, ATickHandlerThatReturnsRunsOncePerPeriod) {
  // Handler: bx lr.
  const std::string path = WriteImage("tick", 0x20002000u, kStartSysTick, 0x080001C1u, {0x4770});
  boardtest::CheckedBoard board(sim::BoardOptions{path});
  board.emulatedCore()->recordRuns(true);
  board.runFor(10 * sim::kMilli);
  const auto& runs = board.emulatedCore()->stats().handlerCycles;
  ASSERT_EQ(runs.count(sim::kExceptionSysTick), 1u);
  // A 101-cycle period (reload 100) at 8 MHz: 792 runs in 10 ms.
  EXPECT_NEAR(static_cast<double>(runs.at(sim::kExceptionSysTick).size()), 792.0, 1.0);
  // Entry 16, bx lr 3, return 16.
  EXPECT_EQ(runs.at(sim::kExceptionSysTick).front(), 35u);
  EXPECT_TRUE(board.emulatedCore()->faults().empty());
  std::remove(path.c_str());
}

// A delay loop (SUBS Rn, #1; BNE back to it) runs at once on the core rather
// than one block a turn, and must come out as it does turn by turn: the
// same cycles and instructions, and every tick taken at the same turn of
// the loop. The loop runs 200 turns, 800 cycles, under a tick every 101
// cycles; the tick handler logs the counter it interrupted (r4) at r5 and
// moves r5 on.
TEST(EmulatedCoreTime, ADelayLoopTakesItsTicksAtTheTurnsItWouldStepByStep) {
  struct Case {
    const char* name;
    uint16_t subs;
  };
  const Case cases[] = {{"subs_rdn", 0x3C01},     // subs r4, #1
                        {"subs_rd_rn", 0x1E64}};  // subs r4, r4, #1
  constexpr uint32_t kLog = 0x20000400u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ldr r0, =0xE000E010; movs r1, #100; str r1, [r0, #4]; movs r1, #7;
    // str r1, [r0]; ldr r5, =kLog; movs r4, #200; (subs); bne to it; b to
    // the movs; .word 0xE000E010; .word kLog. Handler: str r4, [r5];
    // adds r5, #4; bx lr.
    const std::vector<uint16_t> code = {0x4804, 0x2164, 0x6041, 0x2107, 0x6001, 0x4D03, 0x24C8,
                                        c.subs, 0xD1FD, 0xE7FB, 0xE010, 0xE000, 0x0400, 0x2000};
    const std::string path = WriteImage(c.name, 0x20002000u, code, 0x080001C1u, {0x602C, 0x3504, 0x4770});
    struct Run {
      uint64_t cycles = 0, instructions = 0;
      std::vector<uint32_t> log;  // up to the first word still painted
    };
    const auto run = [&path](bool atOnce) {
      boardtest::CheckedBoard board(sim::BoardOptions{path});
      sim::emu::EmulatedCore& core = *board.emulatedCore();
      core.setDelayLoopsAtOnce(atOnce);
      board.runFor(2 * sim::kMilli);
      Run r;
      r.cycles = core.cyclesExecuted();
      r.instructions = core.instructionsExecuted();
      uint32_t word = 0;
      for (uint32_t a = kLog; core.readRam(a, &word, 4) && word != 0xC5C5C5C5u; a += 4) r.log.push_back(word);
      EXPECT_TRUE(core.faults().empty());
      return r;
    };
    const Run stepped = run(false);
    const Run direct = run(true);
    // 2 ms at 8 MHz, a tick every 101 cycles.
    EXPECT_NEAR(static_cast<double>(stepped.log.size()), 158.0, 2.0);
    EXPECT_EQ(direct.log, stepped.log);
    EXPECT_EQ(direct.cycles, stepped.cycles);
    EXPECT_EQ(direct.instructions, stepped.instructions);
    std::remove(path.c_str());
  }
}

// Code the image writes into the top page of RAM, its stack's, and runs
// there: the chip runs code from any RAM. (The core maps that page
// specially for the stack's sake; a fetch from it must still run.)
TEST(EmulatedCoreFaults, CodeWrittenIntoTheStacksPageRuns) {
  // ldr r3, =0x20001F00; ldr r0, =0x6010202A; str r0, [r3]; ldr r0,
  // =0xE7FE; str r0, [r3, #4]; ldr r2, =0x20000400; adds r3, #1; bx r3;
  // then the words. At 0x20001F00: movs r0, #42; str r0, [r2]; b to itself.
  const std::string path = WriteImage("stack_page_code", 0x20002000u,
                                      {0x4B03, 0x4804, 0x6018, 0x4804, 0x6058, 0x4A04, 0x3301, 0x4718, 0x1F00, 0x2000,
                                       0x202A, 0x6010, 0xE7FE, 0x0000, 0x0400, 0x2000});
  boardtest::CheckedBoard board(sim::BoardOptions{path});
  board.runFor(sim::kMilli);
  sim::emu::EmulatedCore& core = *board.emulatedCore();
  EXPECT_TRUE(core.faults().empty()) << core.faults().front().text;
  uint32_t result = 0;
  ASSERT_TRUE(core.readRam(0x20000400u, &result, 4));
  EXPECT_EQ(result, 42u);
  std::remove(path.c_str());
}

// A core that runs for days (board-sim with --chip-image) keeps no list of
// its handler runs, main-loop passes and loads per second unless asked:
// thousands of entries a board second otherwise. The cycle count goes on.
TEST(EmulatedCoreFaults, HandlerRunsAreKeptOnlyWhenAsked) {
  const std::string path = WriteImage("tick-unrecorded", 0x20002000u, kStartSysTick, 0x080001C1u, {0x4770});
  boardtest::CheckedBoard board(sim::BoardOptions{path});
  board.runFor(10 * sim::kMilli);
  const sim::emu::CoreStats& stats = board.emulatedCore()->stats();
  EXPECT_TRUE(stats.handlerCycles.empty());
  EXPECT_TRUE(stats.mainLoopPasses.empty());
  EXPECT_TRUE(stats.activeNsPerSecond.empty());
  EXPECT_GT(stats.cycles, 792u * 35u) << "the tick handler ran";
  std::remove(path.c_str());
}

// Calls of single functions (the handler bench, the *_chip_test tests):
// arguments in, the result and the cycles out, code in RAM without the
// flash's wait states, and a fault or a function that never returns
// reported with its address instead of running on.
TEST(EmulatedCoreCalls, ReturnTheResultAndTheCyclesAndReportFaults) {
  // At 0x100: movs r0, #42; bx lr. At 0x104: udf. At 0x106: b to itself.
  const std::string path = WriteImage("calls", 0x20002000u, {0x202A, 0x4770, 0xDE00, 0xE7FE});
  sim::emu::ChipImage image;
  std::string error;
  ASSERT_TRUE(image.load(path, &error)) << error;
  sim::Scheduler sched;
  sim::Chip chip{sched};
  chip.flashMemory().loadImage(image.flash());
  sim::emu::EmulatedCore core(chip, image);
  // In RAM: adds r0, r0, r1; bx lr.
  constexpr uint32_t kRamCode = 0x20000100u, kSp = 0x20001000u;
  const uint16_t add[] = {0x1840, 0x4770};
  ASSERT_TRUE(core.writeRam(kRamCode, add, sizeof add));

  // movs 1, bx lr 3 (+1 with a flash wait state); the same from RAM: no wait.
  for (const uint32_t latency : {0u, 1u}) {
    chip.busWrite(0x40022000u, latency);  // FLASH_ACR
    const sim::emu::CallResult flash = core.call(0x08000101u, {}, kSp, 100);
    EXPECT_EQ(flash.r0, 42u);
    EXPECT_EQ(flash.cycles, 4u + latency) << "latency " << latency;
    EXPECT_EQ(flash.cyclesNoWait, 4u);
    const sim::emu::CallResult ram = core.call(kRamCode | 1u, {2, 3}, kSp, 100);
    EXPECT_EQ(ram.r0, 5u);
    EXPECT_EQ(ram.cycles, 4u) << "latency " << latency;
  }
  const auto thrown = [&](uint32_t address) {
    try {
      core.call(address, {}, kSp, 1000);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  EXPECT_NE(thrown(0x08000105u).find("0x08000104"), std::string::npos) << thrown(0x08000105u);
  EXPECT_NE(thrown(0x08000107u).find("no return within 1000 instructions"), std::string::npos) << thrown(0x08000107u);
  // The core still calls after a fault.
  EXPECT_EQ(core.call(0x08000101u, {}, kSp, 100).r0, 42u);
  std::remove(path.c_str());
}

// Run control on the emulated core: a run ends at its target, whether the
// core sleeps or runs code, as on the linked firmware.
TEST_F(SerialBoardTest, EmulatedRunsEndAtTheirTarget) {
  for (const sim::Nanos step : {sim::kMilli / 3, 40 * sim::kMilli, 1 * sim::kSecond}) {
    const sim::Nanos before = board->now();
    terminal().typeLine("GetSwVer");
    board->runFor(step);
    EXPECT_EQ(board->now() - before, step);
  }
}
