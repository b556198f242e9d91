// The event-log decoder on any input: an image, a dump or a readout text
// as a technician may hand it over, or anything else. Nothing it holds may
// make the decoder read out of bounds or misbehave. One input in eight of
// those that are a whole image is also put in the board's store: after the supervisor has
// started on it, the decoder must make of the console's readouts of the
// store ("DumpI2CEEProm", "ShowLogEntries") what it makes of the store's
// bytes: the same report from the dump, the same entries, oldest first,
// from the log readout.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/serial_terminal.h"
#include "eeprom_log.h"
#include "fuzz_board.h"

namespace {

using eeprom_log::Report;
using eeprom_log::Source;

// The reply to `command` up to the complete line that starts with `last`.
std::string Readout(const char* command, const char* last) {
  sim::SerialTerminal& t = fuzzboard::TheBoard().terminal();
  t.clearReceived();
  t.typeLine(command);
  // The reply comes as the store is read, slowly (a bit-banged bus).
  if (!fuzzboard::RunUntilLooking([last] { return fuzzboard::LineStartingWith(last) != nullptr; }, 3 * sim::kSecond))
    fuzzboard::Finding(std::string("no complete reply to ") + command + ", got: " + t.receivedText().substr(0, 200));
  return t.receivedText();
}

Report DecodeText(const std::string& text, Source expected, const char* command) {
  eeprom_log::Input input;
  std::string error;
  if (!eeprom_log::ReadInput(text, &input, &error) || input.source != expected)
    fuzzboard::Finding(std::string("the decoder does not take the reply to ") + command + " (" + error +
                       "): " + text.substr(0, 200));
  return eeprom_log::Decode(input);
}

std::string Entries(const Report& r) {
  std::string s;
  for (const auto& e : r.entries) {
    if (e.name == "free") continue;
    s += std::to_string(e.day) + "." + std::to_string(e.month) + " " + std::to_string(e.hour) + ":" +
         std::to_string(e.minute) + ":" + std::to_string(e.second) + " " + std::to_string(e.code) + "/" +
         std::to_string(e.value) + "\n";
  }
  return s;
}

// The board's inputs start where a power-on first reads the store.
[[maybe_unused]] const bool kAtStoreRead = fuzzboard::ChooseStartPoint(fuzzboard::StartPoint::StoreRead);

void CompareWithReadouts(const uint8_t* data, size_t size) {
  sim::Eeprom24c02::Image image{};
  for (size_t i = 0; i < image.size() && i < size; ++i) image[i] = data[i];
  fuzzboard::StartFromStore(image);
  fuzzboard::WaitUntilHostBusFree();
  const sim::Eeprom24c02::Image stored = fuzzboard::TheBoard().eeprom().contents();
  eeprom_log::Input input;
  std::string error;
  if (!eeprom_log::ReadInput(std::string(stored.begin(), stored.end()), &input, &error)) {
    // A store of text only reads as text: nothing to compare.
    return;
  }
  Report fromImage = eeprom_log::Decode(input);
  Report fromDump = DecodeText(Readout("DumpI2CEEProm", "F0: "), Source::DumpText, "DumpI2CEEProm");
  fromDump.source = fromImage.source;
  fromDump.problems = fromImage.problems;
  if (eeprom_log::Json(fromDump) != eeprom_log::Json(fromImage))
    fuzzboard::Finding("the dump decodes otherwise than the store:\n" + eeprom_log::Text(fromDump) + "store:\n" +
                       eeprom_log::Text(fromImage));
  const std::string readout = Readout("ShowLogEntries", "LogEntries");
  const Report fromLog = DecodeText(readout, Source::LogText, "ShowLogEntries");
  if (Entries(fromLog) != Entries(fromImage))
    fuzzboard::Finding("the log readout " + readout.substr(0, 400) + " has other entries than the store:\n" +
                       Entries(fromLog) + "store:\n" + Entries(fromImage));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eeprom_log::Input input;
  std::string error;
  if (!eeprom_log::ReadInput(std::string(reinterpret_cast<const char*>(data), size), &input, &error)) return 0;
  const eeprom_log::Report report = eeprom_log::Decode(input);
  (void)eeprom_log::Text(report);
  (void)eeprom_log::Json(report);
  // A start of the board costs two seconds of board time, the decoder
  // microseconds: one whole image in eight (by its contents, so that a
  // finding repeats) goes to the board.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (input.source == Source::Image && size == 256 && hash % 8 == 0)
    return fuzzboard::OnStartedBoard(data, size, CompareWithReadouts);
  return 0;
}
