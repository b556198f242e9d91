// The host's debug state read over the pin-level link while the host is held
// in reset: what is kept of each list the host hands out, what is kept when
// it does not answer or answers garbage, the name checksum and the serial
// reply "GetDebugState".
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "core/IWDG.h"
#include "host_scenario.h"
#include "mcu/usart.h"
#include "supervision/Crc.h"
#include "supervision/SPIBB.h"

namespace {

// CRC-8/TECH-3250 bit by bit (reflected 0x1D, start 0xFF, no final step),
// written from its published parameters, independent of the firmware's table.
uint8_t ReferenceCrc8(const std::string& text) {
  uint8_t crc = 0xFF;
  for (unsigned char c : text) {
    crc ^= c;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ 0xB8u) : static_cast<uint8_t>(crc >> 1);
  }
  return crc;
}

TEST(DebugStateCrc, MatchesThePublishedCheckValueAndItsOwnRule) {
  EXPECT_EQ(ReferenceCrc8("123456789"), 0x97);  // the catalogue's check value
  EXPECT_EQ(CalculateStrCrc8("123456789"), 0x97);
  EXPECT_EQ(CalculateStrCrc8(""), 0xFF);
  for (int i = 0; i < 256; ++i) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1u) ? static_cast<uint8_t>((c >> 1) ^ 0xB8u) : static_cast<uint8_t>(c >> 1);
    ASSERT_EQ(crc_table[i], c) << "entry " << i;
  }
}

class CaptureTest : public HostBoardTest {
 protected:
  // The host resets itself and is read while held; returns the session.
  sim::HostDebugLink::Session capture() {
    const uint64_t before = host().debug().sessions().total();
    host().resetItself();
    EXPECT_TRUE(host().waitForResets(1, 5 * sim::kSecond));
    EXPECT_EQ(host().debug().sessions().total(), before + 1);
    return host().debug().sessions().empty() ? sim::HostDebugLink::Session{} : host().debug().sessions().back();
  }
  void ClrStateMemOnChip() {
    board->callOnChip([] { ClrStateMem(); });
  }
  void expectStored(const std::vector<sim::HostDebugLink::Record>& records, const char* what) {
    ASSERT_EQ(StateMem.Count, records.size()) << what;
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string name = records[i].name.substr(0, 128);
      EXPECT_EQ(StateMem.NameCrc[i], ReferenceCrc8(name)) << what << " record " << i;
      EXPECT_EQ(StateMem.Value[i], records[i].value) << what << " record " << i;
    }
  }
};

struct ListCase {
  const char* what;
  size_t offered;
  size_t nameLength;
  size_t stored;
};

class CaptureListTest : public CaptureTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(CaptureListTest, EachAnsweredCaptureReplacesTheList) {
  const ListCase c = GetParam();
  host().debug().setRecords(NumberedRecords(3));
  capture();
  ASSERT_EQ(StateMem.Count, 3);
  const auto offered = NumberedRecords(c.offered, c.nameLength);
  host().debug().setRecords(offered);
  const auto s = capture();
  expectStored(std::vector<sim::HostDebugLink::Record>(offered.begin(), offered.begin() + c.stored), c.what);
  // Chip select rises right after the last value read: nothing beyond is clocked.
  EXPECT_EQ(s.recordsHandedOut, c.stored) << c.what;
  size_t expectBytes = 2;  // request and answer
  for (size_t i = 0; i < c.stored; ++i) {
    const size_t n = offered[i].name.size();
    expectBytes += (n < 128 ? n + 1 : 128) + 4;  // 128 characters come without a terminator
  }
  if (c.stored < 150) expectBytes += 1;  // the empty name that ends the list
  EXPECT_EQ(s.bytes, expectBytes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Lists, CaptureListTest,
                         ::testing::Values(ListCase{"no record", 0, 2, 0}, ListCase{"one record", 1, 1, 1},
                                           ListCase{"150 records", 150, 8, 150}, ListCase{"151 offered", 151, 8, 150},
                                           ListCase{"128-character names", 3, 128, 3}));

TEST_F(CaptureTest, OneRecordOfBytes1234AndItsSerialReply) {
  host().debug().setRecords({{"A", 0x04030201u}});
  capture();
  ASSERT_EQ(StateMem.Count, 1);
  EXPECT_EQ(StateMem.Value[0], 1u + 2u * 256u + 3u * 65536u + 4u * 16777216u);
  EXPECT_EQ(StateMem.NameCrc[0], ReferenceCrc8("A"));
  char expect[64];
  std::snprintf(expect, sizeof expect, "DebugState x%02X x04030201", ReferenceCrc8("A"));
  const auto lines = exchange("GetDebugState");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], expect);
  host().debug().setRecords({});
  capture();
  EXPECT_EQ(exchange("GetDebugState"), std::vector<std::string>{"DebugState"});
}

TEST_F(CaptureTest, NoAnswerKeepsThePreviousListAndEndsAfterTwoBytes) {
  host().debug().setRecords(NumberedRecords(5));
  capture();
  ASSERT_EQ(StateMem.Count, 5);
  host().debug().setSilent(true);
  const auto s = capture();
  EXPECT_EQ(s.bytes, 2u);
  expectStored(NumberedRecords(5), "after a silent capture");
}

TEST_F(CaptureTest, GarbageFromTheHostStaysWithinTheRecordAndTheReplyStaysWellFormed) {
  std::mt19937 rng(0xDEB06u);
  struct Garbage {
    const char* what;
    std::vector<uint8_t> answer;
    size_t cutAfter;
  };
  std::vector<Garbage> cases;
  std::vector<uint8_t> random(25000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  random[0] = 0xAA;
  cases.push_back({"random bytes after the answer", random, SIZE_MAX});
  std::vector<uint8_t> longName(1, 0xAA);
  longName.insert(longName.end(), 300, 'n');  // a name with no end: cut at 128, the rest misread
  cases.push_back({"300-character name", longName, SIZE_MAX});
  auto rec = NumberedRecords(10, 20);
  host().debug().setRecords(rec);
  cases.push_back({"cut off in the middle of a record", host().debug().answer(), 1 + 21 + 4 + 10});
  cases.push_back({"cut off after the answer", host().debug().answer(), 1});
  for (const Garbage& g : cases) {
    host().debug().setRawAnswer(g.answer);
    host().debug().cutAnswerAfter(g.cutAfter);
    capture();
    EXPECT_LE(StateMem.Count, 150) << g.what;
    const auto lines = exchange("GetDebugState", 1200 * sim::kMilli);
    ASSERT_EQ(lines.size(), 1u) << g.what;
    EXPECT_EQ(lines[0].size(), 10u + 14u * StateMem.Count) << g.what;  // " xCC xVVVVVVVV" each
  }
  // Cut off: the line reads high from there, so the records that follow are
  // 128 bytes of 0xFF and the value 0xFFFFFFFF, up to 150.
  EXPECT_EQ(StateMem.Count, 150);
  EXPECT_EQ(StateMem.Value[149], 0xFFFFFFFFu);
  host().debug().cutAnswerAfter(SIZE_MAX);
}

// The host-reset reaction runs far longer than a send's 100 ms time-out; a
// reaction that lands inside the reply's wait for room must not count as a
// transmitter that stopped (which switches reception off until the 10 s
// check). Swept over the first bytes of the reply.
TEST_F(CaptureTest, AHostResetDuringTheReplyLeavesTheSerialPortReceiving) {
  host().debug().setRecords(NumberedRecords(3));
  for (int quarterMs = 0; quarterMs <= 12; ++quarterMs) {
    terminal().typeLine("GetDebugState");
    ASSERT_TRUE(board->runUntil([this] { return !terminal().typing(); }, sim::kSecond));
    board->runFor(quarterMs * 250 * sim::kMicro);
    host().resetItself();
    ASSERT_TRUE(host().waitForResets(1, 5 * sim::kSecond)) << quarterMs;
    EXPECT_NE(board->chip().usart1().cr1() & USART_CR1_RXNEIE, 0u) << "reception armed, reset after " << quarterMs;
    EXPECT_EQ(exchange("GetSwVer"), std::vector<std::string>{"SwVer KV8462 V1.27"}) << "reset after " << quarterMs;
    EXPECT_EQ(UartRxReInitCnt, 0u);
  }
}

TEST_F(CaptureTest, AFullCaptureOf150RecordsWith128CharacterNames) {
  const auto records = NumberedRecords(150, 128);
  host().debug().setRecords(records);
  // The host resetting itself: held from its edge, through the log entry and the capture.
  const auto s = capture();
  expectStored(records, "full capture");
  EXPECT_EQ(s.bytes, 2u + 150u * 132u);
  const sim::Nanos heldOwn = host().lastReset().heldLow;
  // A reboot request: held exactly as long as the capture takes.
  ClrStateMemOnChip();
  ASSERT_EQ(host().requestReboot(0x12), 0);
  ASSERT_TRUE(host().waitForResets(1, 5 * sim::kSecond));
  expectStored(records, "full capture on request");
  const auto& r = host().debug().sessions().back();
  const sim::Nanos heldRequest = host().lastReset().heldLow;
  EXPECT_GE(heldRequest, r.end - r.start);
  EXPECT_LT(heldRequest, r.end - r.start + 100 * sim::kMicro);
  // Board time the host was held in reset for it (the figures of the notes).
  RecordProperty("session_us", static_cast<int>((r.end - r.start) / 1000));
  RecordProperty("held_own_reset_us", static_cast<int>(heldOwn / 1000));
  RecordProperty("held_request_us", static_cast<int>(heldRequest / 1000));
  std::printf("full capture: %zu bytes, session %.3f ms; PC7 held low %.3f ms (host's own reset), %.3f ms (request)\n",
              r.bytes, static_cast<double>(r.end - r.start) / 1e6, static_cast<double>(heldOwn) / 1e6,
              static_cast<double>(heldRequest) / 1e6);
}

}  // namespace
