// eeprom-log: the event-log decoder on the command line.
//   eeprom-log [--json] FILE     (FILE "-": standard input)
// Exit status: 0 decoded and sound, 1 decoded with the problems it lists,
// 2 wrong arguments, an unreadable file, or an input that is no store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "eeprom_log.h"

namespace {

// A captured serial session can be long, but not without end.
constexpr size_t kLargestInput = 16u << 20;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: eeprom-log [--json] FILE\n"
               "  decodes the board's 256-byte EEPROM store: an image file (board-sim's 'eeprom save'),\n"
               "  or the text of a DumpI2CEEProm or ShowLogEntries reply captured from the serial line;\n"
               "  FILE - reads standard input. Exit status 0 sound, 1 problems found (listed), 2 no store.\n");
}

bool ReadAll(const std::string& path, std::string* data, std::string* error) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    data->append(buffer, n);
    if (data->size() > kLargestInput) {
      *error = path + " is larger than 16 MB: no store or capture of one";
      if (f != stdin) std::fclose(f);
      return false;
    }
  }
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  if (f != stdin) std::fclose(f);
  if (failed) {
    *error = "cannot read " + path + ": " + std::strerror(saved);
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
  if (!ReadAll(path, &data, &error) || !eeprom_log::ReadInput(data, &input, &error)) {
    std::fprintf(stderr, "eeprom-log: %s\n", error.c_str());
    return 2;
  }
  const eeprom_log::Report report = eeprom_log::Decode(input);
  const std::string text = json ? eeprom_log::Json(report) : eeprom_log::Text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.problems.empty() ? 0 : 1;
}
