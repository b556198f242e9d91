// board-sim's control console, fed lines as a user or a script might type
// them: every line gets a defined reaction (no crash, no exception out of a
// command, no sanitizer finding), and afterwards the supervisor still
// answers on the serial line, once what the lines set outside the chip is
// back to normal (BOOT0 low, the serial adapter following the chip) and a
// chip left in its bootloader or unpowered has been power-cycled. Runs are
// cut short and host transfers limited so that one input stays quick;
// commands that touch files (eeprom load/save, trace, flash load) are left
// out, since a fuzzed path could be anywhere.
#include <sstream>
#include <string>

#include "console.h"
#include "devices/host_processor.h"
#include "devices/serial_terminal.h"
#include "fuzz_board.h"

namespace {
void RunLines(const uint8_t* data, size_t size) {
  sim::Board& board = fuzzboard::TheBoard();
  board.host().setRunner([&board](const std::function<bool()>& done, sim::Nanos timeout) {
    return board.runUntilWoken(done, std::min<sim::Nanos>(timeout, 20 * sim::kMilli));
  });
  std::ostringstream out;
  simapp::ConsoleContext ctx{board, out,
                             [&board](sim::Nanos d) { board.runFor(std::min<sim::Nanos>(d, 20 * sim::kMilli)); }, ""};
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find("eeprom") != std::string::npos || line.find("trace") != std::string::npos ||
        line.find("flash") != std::string::npos)
      continue;
    if (simapp::RunConsoleLine(ctx, line) == simapp::ConsoleResult::Quit) break;
    out.str("");
  }
  board.setBoot0(false);
  simapp::RunConsoleLine(ctx, "serial-mode follow");
  board.terminal().setFormat(sim::SerialTerminal::lineFormat());
  if (!board.powered() || board.chip().inBootloader()) board.powerCycle();
  fuzzboard::WaitUntilStarted();
  fuzzboard::ExpectAnswer("after the console lines");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzboard::OnStartedBoard(data, size, RunLines);
}
