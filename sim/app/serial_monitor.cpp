#include "serial_monitor.h"

#include "console.h"
#include "devices/serial_terminal.h"
#include "line_editor.h"

namespace simapp {

namespace {

SerialMonitor* active = nullptr;
// A typed line longer than this is shown in pieces.
constexpr size_t kLongestShown = 4096;

std::string Stamp(sim::Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "[%.3f]", static_cast<double>(t) / 1e9);
  return text;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c > 0x7E) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

SerialMonitor::SerialMonitor(sim::Board& board, std::FILE* out, bool transcript)
    : board_(board), out_(out), transcript_(transcript) {
  active = this;
  board_.terminal().onLine = [this](const sim::SerialTerminal::Line& line) {
    if (on_) PrintLine(out_, Stamp(line.time) + " < " + Printable(line.text) + "\n");
    else if (transcript_) PrintLine(out_, Stamp(line.time) + " " + line.text + "\n");
  };
  board_.terminal().onType = [this](const std::string& text) {
    for (char c : text) {
      if (c != '\n' && typed_.size() < kLongestShown) {
        typed_ += c;
        continue;
      }
      if (on_) PrintLine(out_, Stamp(board_.now()) + " > " + Printable(typed_) + "\n");
      typed_ = c == '\n' ? "" : std::string(1, c);
    }
  };
}

SerialMonitor::~SerialMonitor() {
  board_.terminal().onLine = nullptr;
  board_.terminal().onType = nullptr;
  active = nullptr;
}

namespace {

const ConsoleCommandRegistration kMonitor("monitor", "monitor on|off",
                                          "prints the serial port's lines: [SECONDS] < sent, > received",
                                          [](ConsoleContext& ctx, const std::vector<std::string>& args) {
                                            if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return false;
                                            if (active == nullptr) {
                                              ctx.error() << "monitor: no serial monitor in this program\n";
                                              return true;
                                            }
                                            active->setOn(args[0] == "on");
                                            ctx.out << "monitor: " << args[0] << "\n";
                                            return true;
                                          });

}  // namespace

}  // namespace simapp
