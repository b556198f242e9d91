// The event-log decoder: reads what a technician has of the board's 256-byte
// store (an image file from board-sim's `eeprom save` or a dump tool, or the
// text of a "DumpI2CEEProm" or "ShowLogEntries" reply captured from the
// serial line) and describes it: header and version, watchdog settings, the
// over-temperature total in both copies and which is in force, the restart
// reason, and the event log oldest first with the meaning of each entry.
// The layout and the entry format are the firmware's own (store/EELogLayout.h).
// Whatever the input, it is decoded as far as it goes and every fault found
// is listed; nothing in it can make the decoder read out of bounds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace eeprom_log {

enum class Source { Image, DumpText, LogText };

// What the input gave: the bytes of the store that it holds (`known`), or
// log entries alone (a "ShowLogEntries" reply has no header and no slots).
struct LogLine {
  int day, month, hour, minute, second, code, value;
  bool live;  // a "LogEntries+" announcement (value as passed, not cut to 7 bits)
};
struct Input {
  Source source = Source::Image;
  uint8_t bytes[256] = {};
  bool known[256] = {};
  std::vector<LogLine> lines;         // Source::LogText
  std::vector<std::string> problems;  // what did not parse
};

// The input's kind is found from its contents: 256 bytes that are not all
// text are an image; text is searched for dump rows ("00: 01 1B ...",
// upper or lower case, with or without board-sim's "[SECONDS] " and
// monitor prefixes) and for "LogEntries" lines. False with the reason when
// it is neither.
bool ReadInput(const std::string& data, Input* input, std::string* error);
// The contents of a regular file of at most 16 MB (a device, a FIFO or a
// larger file is refused with the reason, never read without end).
bool ReadFile(const std::string& path, std::string* data, std::string* error);

struct Entry {
  int slot = -1;  // -1: from a readout text
  int day = 0, month = 0, hour = 0, minute = 0, second = 0, code = 0, value = 0;
  std::string parity;  // "even" (sound), "odd" (damaged), "" (not in the input)
  std::string name;    // "start", "host-reboot", ... "free", "unknown"
  std::string meaning;
  bool live = false;
};

template <typename T>
struct Field {
  bool known = false;
  T value{};
};

struct Report {
  Source source = Source::Image;
  Field<int> versionMajor, versionMinor;
  Field<bool> headerValid;  // the firmware's own header test
  Field<int> watchdogMode, kernelTimeOut;
  Field<int> overTempSelect, overTempA, overTempB;
  Field<int> restartReason;
  Field<int> logIndex;
  std::vector<Entry> entries;  // oldest first
  std::vector<std::string> problems;
};

Report Decode(const Input& input);

// The names and meanings of the code tables.
std::string EventName(int code);
std::string EventMeaning(int code, int value);
std::string WatchdogModeMeaning(int mode);
std::string RestartReasonMeaning(int code);

// The report as a page of text, or as one JSON object.
std::string Text(const Report& report);
std::string Json(const Report& report);

}  // namespace eeprom_log
