// Power lost while the store is being formatted, at every kind of byte the
// format writes (each byte of the header and the versions, a sample of the
// log's and the unused bytes; Cuts below): the next start must find either
// a store formatted anew, or the format complete but for the version byte
// being written when power went, or (for a requested format of a valid
// store) the old store as it was. Never a header over erased or old
// contents, which the header check would accept for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/eeprom_24c02.h"
#include "devices/serial_terminal.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store_scenario.h"

using storetest::Image;
using storetest::UsedStore;

namespace {

enum class Kind { Blank, Version120, ErasedHeader, Requested };

struct SweepCase {
  const char* name;
  Kind kind;
  std::vector<int> cuts;  // cuts at these written bytes of the format
};

Image StoreBefore(Kind kind) {
  switch (kind) {
    case Kind::Blank: return sim::Eeprom24c02::blankImage();
    case Kind::Version120: return UsedStore(1, 20);
    case Kind::ErasedHeader: {
      Image img = UsedStore(1, 27);
      for (int i = 2; i < 16; ++i) img[i] = 0xFF;  // 14 erased bytes in the header
      return img;
    }
    case Kind::Requested: return UsedStore(1, 27);
  }
  return {};
}

// Starts the format of `kind` on a started board; the store's own check at
// start for the first three, the requested (forced) format for the last.
void StartBoardWithFormat(sim::Board& board, Kind kind, int cut) {
  if (kind != Kind::Requested) {
    board.eeprom().setContents(StoreBefore(kind));
    if (cut >= 0) board.eeprom().losePowerAtWriteByte(cut);
    board.powerOn();
    return;
  }
  board.eeprom().setContents(StoreBefore(kind));
  ASSERT_TRUE(storetest::RunUntilStarted(board));
  board.runFor(100 * sim::kMilli);
  if (cut >= 0) board.eeprom().losePowerAtWriteByte(cut);
  board.callOnChip([] { (void)CheckLogEEPromEmpty(1); });
}

// Bytes the format of this store writes, counted where nothing cuts it short.
int FormatBytes(Kind kind) {
  sim::Board board;
  if (kind == Kind::Requested) {
    board.eeprom().setContents(StoreBefore(kind));
    EXPECT_TRUE(storetest::RunUntilStarted(board));
  } else {
    board.eeprom().setContents(UsedStore(1, 27));
    EXPECT_TRUE(storetest::RunUntilStarted(board));
    board.eeprom().setContents(StoreBefore(kind));
  }
  const uint64_t before = board.eeprom().bytesWritten();
  uint8_t result = 9;
  board.callOnChip([&] { result = CheckLogEEPromEmpty(kind == Kind::Requested ? 1 : 0); });
  EXPECT_EQ(result, 0u) << "the store was formatted";
  return static_cast<int>(board.eeprom().bytesWritten() - before);
}

// `expected` with the log slot of the start entry taken from `got` (its time
// stamp is the clock's) once that slot holds the plain start (1, 1).
bool WithStartEntry(Image expected, const Image& got, int slot, Image* out) {
  const auto e = storetest::EntryInSlot(got, slot);
  if (e.code != 1 || e.value != 1) return false;
  for (int i = 0; i < 5; ++i) expected[0x10 + 5 * slot + i] = got[0x10 + 5 * slot + i];
  *out = expected;
  return true;
}

std::vector<int> Differences(const Image& a, const Image& b) {
  std::vector<int> d;
  for (int i = 0; i < 256; ++i) {
    if (a[i] != b[i]) d.push_back(i);
  }
  return d;
}

// What the store may hold after the restart; empty when acceptable.
std::string Judge(Kind kind, const Image& got) {
  Image formatted = storetest::FormattedImage();  // formatted, then the start logged in slot 0
  formatted[0x04] = 1;
  formatted[0xFF] = 0;
  Image fresh;
  if (WithStartEntry(formatted, got, 0, &fresh)) {
    const auto d = Differences(fresh, got);
    if (d.empty()) return "";
    if (d.size() == 1 && d[0] <= 1) return "";  // the version byte being written when power went
  }
  if (kind == Kind::Requested) {
    // The old store kept: the start before the request and the one after the
    // power loss logged in slots 1 and 2.
    Image old = StoreBefore(kind);
    old[0x04] = 3;
    Image kept;
    if (WithStartEntry(old, got, 1, &old) && WithStartEntry(old, got, 2, &kept)) {
      const auto d = Differences(kept, got);
      if (d.size() <= 1) return "";  // the first byte written when power went
    }
  }
  std::string text = "neither formatted nor kept:";
  for (int i = 0; i < 32; ++i) text += " " + std::to_string(got[i]);
  return text;
}

// The format writes byte by byte: the major version erased first where it
// would pass already (a requested format, a header with erased bytes), then
// addresses 2 to 255, then the minor and the major version.
constexpr bool ErasesVersionFirst(Kind kind) { return kind == Kind::ErasedHeader || kind == Kind::Requested; }
constexpr int FormatBytesOf(Kind kind) { return ErasesVersionFirst(kind) ? 257 : 256; }
int AddressOfCut(Kind kind, int cut) {
  const int i = cut - (ErasesVersionFirst(kind) ? 1 : 0);
  if (i < 0) return EeVersionMajor;
  if (i < kEeSize - 2) return EeWatchdogMode + i;
  return i == kEeSize - 2 ? EeVersionMinor : EeVersionMajor;
}

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name << " from byte " << c.cuts.front(); }

class FormatPowerCutTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FormatPowerCutTest, TheNextStartFindsTheStoreFormattedOrAsItWas) {
  const SweepCase& c = GetParam();
  const int bytes = FormatBytes(c.kind);
  ASSERT_GE(bytes, 256);
  ASSERT_EQ(bytes, FormatBytesOf(c.kind)) << "the format's bytes the cuts were chosen for";
  for (int cut : c.cuts) {
    const std::string at = std::string(c.name) + ", power lost at byte " + std::to_string(cut);
    sim::Board board;
    StartBoardWithFormat(board, c.kind, cut);
    ASSERT_TRUE(board.runUntil([&] { return board.restartCount() == 1; }, 5 * sim::kSecond)) << at;
    board.terminal().clearReceived();
    ASSERT_TRUE(storetest::RunUntilStarted(board)) << at;
    ASSERT_TRUE(serialtest::WaitForLines(board, 1, serialtest::kBannerTimeout)) << at;
    EXPECT_EQ(serialtest::Exchange(board, "GetOverTempTime"), std::vector<std::string>{"OverTempTime 0"}) << at;
    const Image got = board.eeprom().contents();
    EXPECT_EQ(Judge(c.kind, got), "") << at;
    EXPECT_TRUE(EEHeaderValid(got.data())) << at << ": a later start keeps it";
  }
}

// The cuts of one store: every cut of a kind of its own, and of the many
// alike a sample that still holds each kind. Every byte of the header and
// both version bytes (and their erasure); in the log, all of the first and
// the last slot and one byte of each slot between, each of an entry's five
// places in turn; of the unused bytes after the log the first two, one in
// the middle and the last, and the restart reason. With
// FORMAT_SWEEP_EVERY_CUT set in the environment, every cut (for a run of
// the test program itself: ctest knows the cases of the sample only).
std::vector<int> Cuts(Kind kind) {
  const bool everyCut = std::getenv("FORMAT_SWEEP_EVERY_CUT") != nullptr;
  constexpr int kLogEnd = EeLogArea + kLogSlots * kLogEntrySize;
  std::vector<int> cuts;
  for (int cut = 0; cut < FormatBytesOf(kind); ++cut) {
    const int a = AddressOfCut(kind, cut);
    bool keep = everyCut || a < kEeHeaderSize || a == EeRestartReason;
    if (a >= EeLogArea && a < kLogEnd) {
      const int slot = (a - EeLogArea) / kLogEntrySize, place = (a - EeLogArea) % kLogEntrySize;
      keep = keep || slot == 0 || slot == kLogSlots - 1 || place == slot % kLogEntrySize;
    } else if (a >= kLogEnd && a < EeRestartReason) {
      keep = keep || a <= kLogEnd + 1 || a == (kLogEnd + EeRestartReason) / 2 || a == EeRestartReason - 1;
    }
    if (keep) cuts.push_back(cut);
  }
  return cuts;
}

// Each store's cuts in slices, so the slices run side by side.
std::vector<SweepCase> Slices() {
  constexpr size_t kSlice = 12;
  std::vector<SweepCase> cases;
  const std::pair<const char*, Kind> kinds[] = {{"blank", Kind::Blank},
                                                {"version120", Kind::Version120},
                                                {"erasedHeader", Kind::ErasedHeader},
                                                {"requested", Kind::Requested}};
  for (const auto& k : kinds) {
    const std::vector<int> cuts = Cuts(k.second);
    for (size_t first = 0; first < cuts.size(); first += kSlice) {
      const auto end = cuts.begin() + static_cast<std::ptrdiff_t>(std::min(first + kSlice, cuts.size()));
      cases.push_back({k.first, k.second, std::vector<int>(cuts.begin() + static_cast<std::ptrdiff_t>(first), end)});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stores, FormatPowerCutTest, ::testing::ValuesIn(Slices()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.name) + "_" + std::to_string(info.param.cuts.front());
                         });

}  // namespace
