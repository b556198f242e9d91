// The event-log decoder against the firmware's own readout: a board lives
// through host reboots, a fan fault, an over-temperature episode, a power
// cycle and enough free entries to wrap the ring; the decoder then reads the
// image, the captured "DumpI2CEEProm" text and the captured
// "ShowLogEntries" line, and each lists what the readout lists. Garbage of
// every kind decodes without a fault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/Tick.h"
#include "devices/fan_controller.h"
#include "eeprom_log.h"
#include "host_scenario.h"
#include "scratch_dir.h"
#include "serial_console.h"
#include "store/EELogLayout.h"
#include "store_scenario.h"

namespace {

using eeprom_log::Entry;
using eeprom_log::Report;

struct Item {
  int day, month, hour, minute, second, code, value;
};

// "LogEntries d m h mi s c v,d m ..." as the readout sends it.
std::vector<Item> ReadoutItems(const std::string& line) {
  std::vector<Item> items;
  EXPECT_EQ(line.rfind("LogEntries", 0), 0u) << line;
  if (line.size() <= 11) return items;
  std::stringstream rest(line.substr(11));
  std::string one;
  while (std::getline(rest, one, ',')) {
    Item i{};
    EXPECT_EQ(std::sscanf(one.c_str(), "%d %d %d %d %d %d %d", &i.day, &i.month, &i.hour, &i.minute, &i.second, &i.code,
                          &i.value),
              7)
        << one;
    items.push_back(i);
  }
  return items;
}

void ExpectSameEntries(const std::vector<Item>& readout, const Report& r, const std::string& what) {
  ASSERT_EQ(r.entries.size(), readout.size()) << what;
  for (size_t n = 0; n < readout.size(); ++n) {
    const Item& i = readout[n];
    const Entry& e = r.entries[n];
    EXPECT_EQ(std::vector<int>({e.day, e.month, e.hour, e.minute, e.second, e.code, e.value}),
              std::vector<int>({i.day, i.month, i.hour, i.minute, i.second, i.code, i.value}))
        << what << ", entry " << n;
    EXPECT_EQ(e.name, eeprom_log::EventName(i.code)) << what;
    EXPECT_NE(e.name, "unknown") << what << ", entry " << n;
  }
}

Report DecodeText(const std::string& text, eeprom_log::Source expected) {
  eeprom_log::Input in;
  std::string error;
  EXPECT_TRUE(eeprom_log::ReadInput(text, &in, &error)) << error;
  EXPECT_EQ(in.source, expected);
  return eeprom_log::Decode(in);
}

class DecoderScenarioTest : public HostBoardTest {
 protected:
  void freeEntries(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const auto lines =
          exchange("SetLogEntry " + std::to_string(32 + i % 32) + " " + std::to_string(i), 120 * sim::kMilli);
      ASSERT_FALSE(lines.empty());
      ASSERT_EQ(lines[0], "Ack");
    }
  }
};

TEST_F(DecoderScenarioTest, ReadsWhatTheReadoutShowsFromImageDumpAndReadout) {
  // The over-temperature total starts in copy A.
  board->eeprom().setByte(EeOverTempSelect, 0);
  board->eeprom().setByte(EeOverTempTimeA, 0);
  board->eeprom().setByte(EeOverTempTimeA + 1, 10);
  freeEntries(0, 30);

  ASSERT_EQ(host().requestReboot(0x12), 0);  // (2, 18)
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  host().resetItself();  // (5, minutes up)
  ASSERT_TRUE(host().waitForResets(1, 3 * sim::kSecond));
  ASSERT_TRUE(host().waitRunning());
  board->fanController().setStalled(true);  // (8, 0)
  runSeconds(3);
  board->fanController().setStalled(false);
  exchange("SetTemperature 1500");  // 150 degrees: above red, (7, 1)
  runSeconds(2);
  OvertempTimer = 5;  // five minutes of the episode counted: the total moves to copy B
  runMs(200);
  exchange("SetTemperature 200");
  runSeconds(2);
  NormalTempTimer = 5;  // five minutes back below yellow: (7, 0)
  runMs(300);
  terminal().clearReceived();
  board->powerCycle();  // (1, 1)
  ASSERT_TRUE(serialtest::WaitForBanner(*board));
  freeEntries(30, 12);  // 30 + 6 + 12 > 40: the ring has wrapped

  terminal().clearReceived();
  const auto readout = exchange("ShowLogEntries", 400 * sim::kMilli);
  ASSERT_EQ(readout.size(), 1u);
  const std::vector<Item> items = ReadoutItems(readout[0]);
  ASSERT_EQ(items.size(), 40u) << "a wrapped ring shows every slot";
  std::vector<int> codes;
  for (const Item& i : items) {
    if (i.code < 32) codes.push_back(i.code);
  }
  EXPECT_EQ(codes, (std::vector<int>{2, 5, 8, 7, 7, 1})) << readout[0];

  const storetest::Image image = board->eeprom().contents();
  eeprom_log::Input in;
  std::string error;
  ASSERT_TRUE(eeprom_log::ReadInput(std::string(image.begin(), image.end()), &in, &error)) << error;
  const Report fromImage = eeprom_log::Decode(in);
  ExpectSameEntries(items, fromImage, "image");
  EXPECT_TRUE(fromImage.problems.empty()) << fromImage.problems[0];
  EXPECT_EQ(fromImage.logIndex.value, image[EeLogIndex]);
  EXPECT_EQ(fromImage.entries.front().slot, image[EeLogIndex]) << "oldest first: the slot the index designates";
  for (const Entry& e : fromImage.entries) EXPECT_EQ(e.parity, "even");
  EXPECT_EQ(fromImage.overTempSelect.value, 1);
  EXPECT_EQ(fromImage.overTempA.value, 10);
  EXPECT_EQ(fromImage.overTempB.value, 15);
  EXPECT_EQ(fromImage.restartReason.value, 0);
  EXPECT_EQ(fromImage.versionMajor.value, 1);
  EXPECT_EQ(fromImage.versionMinor.value, 27);
  EXPECT_TRUE(fromImage.headerValid.value);

  // The meanings of the firmware's own events, in the order they came.
  std::vector<std::string> meanings;
  for (const Entry& e : fromImage.entries) {
    if (e.code < 32) meanings.push_back(e.name + ": " + e.meaning);
  }
  std::string uptime;
  for (const Entry& e : fromImage.entries) {
    if (e.code == 5) uptime = std::to_string(e.value);
  }
  EXPECT_EQ(meanings, (std::vector<std::string>{
                          "host-reboot: host reboot with the reason 18 announced by the host",
                          "host-reset: the host reset itself after " + uptime + " min up",
                          "fan-fault: fan fault: no tacho signal",
                          "over-temperature: over-temperature: a temperature rose above its red threshold",
                          "over-temperature: end of the over-temperature episode",
                          "start: the supervisor started (power-on, fault restart or no listed restart reason)",
                      }));
  const std::string text = eeprom_log::Text(fromImage);
  EXPECT_NE(text.find("15 min in force (copy B at 0x08, selector 1); copy A 10 min, copy B 15 min"), std::string::npos)
      << text;

  // The same store from the serial line's hex dump, and from the readout line.
  terminal().clearReceived();
  exchange("DumpI2CEEProm", 800 * sim::kMilli);
  const Report fromDump = DecodeText(terminal().receivedText(), eeprom_log::Source::DumpText);
  ExpectSameEntries(items, fromDump, "dump");
  EXPECT_TRUE(fromDump.problems.empty()) << fromDump.problems[0];
  EXPECT_EQ(fromDump.overTempB.value, 15);
  const Report fromReadout = DecodeText("[12.345] " + readout[0] + "\n", eeprom_log::Source::LogText);
  ExpectSameEntries(items, fromReadout, "readout");
  EXPECT_TRUE(fromReadout.problems.empty()) << fromReadout.problems[0];
}

// Faults of a store, each said once, the rest still decoded.
TEST(EepromLogDecoder, SaysWhatIsWrongAndDecodesTheRest) {
  struct Case {
    const char* what;
    std::function<void(storetest::Image&)> spoil;
    std::string problem;  // a substring of one problem
    size_t entries;
  };
  const Case cases[] = {
      {"sound", [](storetest::Image&) {}, "", 2},
      {"old version", [](storetest::Image& i) { i[EeVersionMinor] = 20; }, "header not valid (version 1.20)", 2},
      {"index past the ring", [](storetest::Image& i) { i[EeLogIndex] = 45; },
       "log index 45 beyond the ring: the next entry goes to slot 5", 2},
      {"flipped bit", [](storetest::Image& i) { i[EeLogArea + 1] ^= 0x04; }, "slot 0: odd parity", 2},
      {"half-erased slot",
       [](storetest::Image& i) {
         i[EeLogArea + 5 * 7 + 2] = 0xFF;
         i[EeLogArea + 5 * 7 + 1] = 0xF0;
       },
       "slot 7: hour 31 marks it empty, but it is not erased", 2},
      {"mode 2", [](storetest::Image& i) { i[EeWatchdogMode] = 2; }, "watchdog mode 2 is no stored mode", 2},
      {"mode 1 without a time-out", [](storetest::Image& i) { i[EeKernelTimeOut] = 0; },
       "watchdog mode 1 with kernel time-out 0 s is a pair the store never holds", 2},
      {"mode 3 without a time-out",
       [](storetest::Image& i) {
         i[EeWatchdogMode] = 3;
         i[EeKernelTimeOut] = 0;
       },
       "watchdog mode 3 with kernel time-out 0 s is a pair the store never holds", 2},
      {"off with the old time-out", [](storetest::Image& i) { i[EeWatchdogMode] = 0; }, "", 2},
      {"total past the limit",
       [](storetest::Image& i) {
         i[EeOverTempTimeA] = 0xFF;
         i[EeOverTempTimeA + 1] = 0xFF;
       },
       "over-temperature total 65535 min beyond 64999", 2},
      {"unknown restart reason", [](storetest::Image& i) { i[EeRestartReason] = 0x42; }, "restart reason 0x42", 2},
  };
  for (const Case& c : cases) {
    storetest::Image image = storetest::FormattedImage();
    storetest::PutEntry(image, 0, 1, 1, 14, 3, 9, 26, 53);
    storetest::PutEntry(image, 1, 8, 42, 14, 3, 9, 30, 0);
    image[EeLogIndex] = 2;
    c.spoil(image);
    eeprom_log::Input in;
    std::string error;
    ASSERT_TRUE(eeprom_log::ReadInput(std::string(image.begin(), image.end()), &in, &error)) << c.what;
    const Report r = eeprom_log::Decode(in);
    EXPECT_EQ(r.entries.size(), c.entries) << c.what;
    if (c.problem.empty()) {
      EXPECT_TRUE(r.problems.empty()) << c.what << ": " << r.problems[0];
      continue;
    }
    bool found = false;
    for (const std::string& p : r.problems) found = found || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ":\n" << eeprom_log::Text(r);
  }
}

TEST(EepromLogDecoder, TextInputsOfEveryKind) {
  struct Case {
    const char* what;
    std::string text;
    bool read;
    std::string problem;  // a substring of one problem or of the error
    size_t entries;
  };
  const Case cases[] = {
      {"empty readout", "LogEntries\n", true, "", 0},
      {"readout and an announcement", "LogEntries 14 3 9 26 53 1 1\r\nLogEntries+ 14 3 9 30 0 2 200\n", true, "", 2},
      {"a later readout replaces the earlier", "LogEntries 1 1 0 0 0 40 1\nLogEntries 1 1 0 0 0 40 1,1 1 0 0 1 41 2\n",
       true, "", 2},
      {"not seven numbers", "LogEntries 14 3 9 26 53 1,1 2 3 4 5 6 7\n", true, "not a log entry", 1},
      {"time out of range", "LogEntries 0 13 24 60 60 1 1\n", true,
       "not a time stamp (second 60 minute 60 hour 24 day 0 month 13)", 1},
      {"huge number", "LogEntries 1 1 1 1 1 1 99999999999999999999\n", true, "not a log entry", 0},
      {"dump with a row missing", "00: 01 1B 01 78 00 00 00 00 00 00 00 00 00 00 00 00\n", true,
       "dump rows missing: 10", 0},
      {"short dump row", "00: 01 1B 01\n", true, "holds 3 bytes, not 16", 0},
      // Every row that is not one of the store's 16 is listed, not passed over.
      {"long dump row", "00: 01 1B 01 78 00 00 00 00 00 00 00 00 00 00 00 00 11\n", true,
       "dump row 00: holds 17 bytes, not 16", 0},
      {"dump row past the store", "00: 01 1B 01 78 00 00 00 00 00 00 00 00 00 00 00 00\n100: 01 02 03\n", true,
       "dump row 100: is outside the 256-byte store: ignored", 0},
      {"dump row with a word that is no byte", "00: 01 1B 01 78 00 00 00 00 00 00 00 00 00 00 00 00\n10: 01 1B zz\n",
       true, "dump row 10: holds a word that is not a hex byte: ignored", 0},
      {"nothing of a store", "hello\n", false, "without dump rows", 0},
      {"binary, wrong size", std::string("\x01\x02\x00", 3), false, "3 bytes of binary data", 0},
  };
  for (const Case& c : cases) {
    eeprom_log::Input in;
    std::string error;
    ASSERT_EQ(eeprom_log::ReadInput(c.text, &in, &error), c.read) << c.what << ": " << error;
    if (!c.read) {
      EXPECT_NE(error.find(c.problem), std::string::npos) << c.what << ": " << error;
      continue;
    }
    const Report r = eeprom_log::Decode(in);
    EXPECT_EQ(r.entries.size(), c.entries) << c.what;
    const std::string text = eeprom_log::Text(r) + eeprom_log::Json(r);
    if (c.problem.empty()) EXPECT_TRUE(r.problems.empty()) << c.what << ": " << r.problems[0];
    else EXPECT_NE(text.find(c.problem), std::string::npos) << c.what << ":\n" << text;
  }
}

// Random images, random bytes in the places that matter most, and random
// text made of the pieces of a reply: none makes the decoder misbehave (the
// sanitizers of this build see every access). The 10 000 inputs come from
// one generator in one order, an image and a text by turns; each shard
// decodes every tenth such pair, so that the shards run side by side.
constexpr int kRandomShards = 10;

class EepromLogDecoderRandom : public ::testing::TestWithParam<int> {};

TEST_P(EepromLogDecoderRandom, InputsDecodeWithoutAFault) {
  const int shard = GetParam();
  std::mt19937 rng(14);
  const std::string pieces[] = {"LogEntries", "LogEntries+", " ",      ",",  "\n",     "00: ", "F0: ", "FF ",
                                "1 ",         "255 ",        "[1.5] ", "< ", "99999 ", "0A ",  ":",    "\r"};
  for (int n = 0; n < 10000; ++n) {
    std::string data;
    if (n % 2 == 0) {
      data.resize(256);
      for (char& c : data) c = static_cast<char>(rng());
      if (n % 4 == 0) data[EeLogIndex] = static_cast<char>(rng() % 64);
    } else {
      const int count = static_cast<int>(rng() % 80);
      for (int i = 0; i < count; ++i) data += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
    if (n / 2 % kRandomShards != shard) continue;
    eeprom_log::Input in;
    std::string error;
    if (!eeprom_log::ReadInput(data, &in, &error)) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    const Report r = eeprom_log::Decode(in);
    EXPECT_LE(r.entries.size(), in.source == eeprom_log::Source::LogText ? data.size() : 40u);
    EXPECT_FALSE(eeprom_log::Text(r).empty());
    EXPECT_EQ(eeprom_log::Json(r).back(), '\n');
  }
}

INSTANTIATE_TEST_SUITE_P(TenThousandInputs, EepromLogDecoderRandom, ::testing::Range(0, kRandomShards));

}  // namespace

namespace {

// What is no file of a store is refused with the reason, never read without end.
TEST(EepromLogDecoder, ReadsOnlyRegularFilesOfBoundedSize) {
  const boardtest::ScratchDir scratch("eeprom-log-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& d = scratch.path();
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
  { std::ofstream(d + "/big") << std::string((16u << 20) + 1, 'x'); }
  { std::ofstream(d + "/image", std::ios::binary) << std::string(256, '\xff'); }
  struct Case {
    std::string path;
    bool read;
    std::string reason;
  };
  const Case cases[] = {
      {"/dev/zero", false, "/dev/zero is not a regular file"},
      {d + "/fifo", false, "is not a regular file"},
      {d, false, "is not a regular file"},
      {d + "/missing", false, "cannot read " + d + "/missing: No such file or directory"},
      {d + "/big", false, "is larger than 16 MB"},
      {d + "/image", true, ""},
  };
  for (const Case& c : cases) {
    std::string data, error;
    EXPECT_EQ(eeprom_log::ReadFile(c.path, &data, &error), c.read) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
    if (c.read) {
      EXPECT_EQ(data.size(), 256u);
    }
  }
}

}  // namespace
