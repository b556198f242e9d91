// eeprom-log: the event-log decoder on the command line.
//   eeprom-log [--json] FILE     (FILE "-": standard input)
// Exit status: 0 decoded and sound, 1 decoded with the problems it lists,
// 2 wrong arguments, an unreadable file, or an input that is no store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "eeprom_log.h"

#ifndef SUPERVISOR_VERSION
#define SUPERVISOR_VERSION "unknown"
#endif

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: eeprom-log [--json] [--help] [--version] FILE\n"
               "  decodes the board's 256-byte EEPROM store: an image file (board-sim's 'eeprom save'),\n"
               "  or the text of a DumpI2CEEProm or ShowLogEntries reply captured from the serial line;\n"
               "  FILE - reads standard input. Exit status 0 sound, 1 problems found (listed), 2 no store.\n");
}

// Standard input, at most as much as a file may hold.
bool ReadStandardInput(std::string* data, std::string* error) {
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    data->append(buffer, n);
    if (data->size() > (16u << 20)) {
      *error = "standard input holds more than 16 MB: no store or capture of one";
      return false;
    }
  }
  if (std::ferror(stdin)) {
    *error = std::string("cannot read standard input: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("eeprom-log (board supervisor tools) %s\n", SUPERVISOR_VERSION);
      return 0;
    } else if (path.empty() && (a == "-" || a[0] != '-')) path = a;
    else {
      Usage(stderr);
      return 2;
    }
  }
  if (path.empty()) {
    Usage(stderr);
    return 2;
  }
  std::string data, error;
  eeprom_log::Input input;
  const bool read = path == "-" ? ReadStandardInput(&data, &error) : eeprom_log::ReadFile(path, &data, &error);
  if (!read || !eeprom_log::ReadInput(data, &input, &error)) {
    std::fprintf(stderr, "eeprom-log: %s\n", error.c_str());
    return 2;
  }
  const eeprom_log::Report report = eeprom_log::Decode(input);
  const std::string text = json ? eeprom_log::Json(report) : eeprom_log::Text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.problems.empty() ? 0 : 1;
}
