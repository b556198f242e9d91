// The console's commands as typed requests of the control socket: a
// request's arguments (named fields, or the console's words in "argv") make
// the command's line, the console runs it, and the result is built from
// the board's state and the command's output as JSON values (numbers with
// their units in the field names, bytes as lists of numbers, the event log
// as entries) rather than the console's text.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console.h"
#include "eeprom_log.h"
#include "trace.h"

namespace simapp {

struct ControlOutcome {
  nlohmann::json result = nlohmann::json::object();
  std::string code;  // empty: done; else the error's code ("bad_args", "failed")
  std::string message;
};

// Runs the console command `cmd` with `args`; false when there is no such
// command. ctx.out and ctx.err must be string streams of the caller's.
bool RunTypedCommand(ConsoleContext& ctx, const std::string& cmd, const nlohmann::json& args, ControlOutcome* outcome);

// A log entry as the protocol shows it, and a key that tells one entry from another.
nlohmann::json LogEntryJson(const eeprom_log::Entry& entry);
std::string LogEntryKey(const eeprom_log::Entry& entry);

// The board values the protocol samples (temperatures, the fan; the RGB
// LED reports its changes itself).
const std::vector<sim::TraceValue>& TracedValues();
// "temp_9A_1" -> "0x9A.1", "temp_98" -> "0x98" (the console's channel names).
std::string TemperatureChannelName(const std::string& valueName);

}  // namespace simapp
