// eeprom-log: the event-log decoder on the command line.
//   eeprom-log [--json] FILE     (FILE "-" or /dev/stdin: standard input)
// Exit status: 0 decoded and sound, 1 decoded with the problems it lists,
// 2 a wrong command line, 3 no store (an unreadable file, or an input that
// is no store or capture of one), 4 the report could not be written (a full
// disk, standard output closed).
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "eeprom_log.h"

#ifndef SUPERVISOR_VERSION
#define SUPERVISOR_VERSION "unknown"
#endif

namespace {

enum Exit { kSound = 0, kProblems = 1, kUsage = 2, kNoStore = 3, kCannotWrite = 4 };

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: eeprom-log [--json] [--help] [--version] FILE\n"
               "Decodes the board's 256-byte EEPROM store: an image file (board-sim's\n"
               "'eeprom save'), or the text of a DumpI2CEEProm or ShowLogEntries reply\n"
               "captured from the serial line. FILE - or /dev/stdin reads standard input.\n"
               "  --json     the report as one JSON object\n"
               "  --help     print this help and end\n"
               "  --version  print the version and end\n"
               "Exit status: 0 sound, 1 problems found (listed), 2 a wrong command line,\n"
               "3 no store (unreadable, or no store or capture of one), 4 the report could\n"
               "not be written.\n");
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
  // GNU-style options (getopt_long); FILE may come before or after them.
  enum : int { kJson = 1000, kVersion };
  static const option kLong[] = {{"json", no_argument, nullptr, kJson},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    if (c == kJson) {
      json = true;
    } else if (c == 'h') {
      Usage(stdout);
      return kSound;
    } else if (c == kVersion) {
      std::printf("eeprom-log (board supervisor tools) %s\n", SUPERVISOR_VERSION);
      return kSound;
    } else {
      std::fprintf(stderr, "eeprom-log: unknown option %s\n", argv[optind - 1]);
      Usage(stderr);
      return kUsage;
    }
  }
  if (argc - optind != 1) {
    std::fprintf(stderr, "eeprom-log: %s\n", argc == optind ? "no FILE given" : "one FILE only");
    Usage(stderr);
    return kUsage;
  }
  const std::string path = argv[optind];
  std::string data, error;
  eeprom_log::Input input;
  // /dev/stdin is standard input, also where it is a pipe (no regular file).
  const bool fromStdin = path == "-" || path == "/dev/stdin";
  const bool read = fromStdin ? ReadStandardInput(&data, &error) : eeprom_log::ReadFile(path, &data, &error);
  if (!read || !eeprom_log::ReadInput(data, &input, &error)) {
    std::fprintf(stderr, "eeprom-log: %s\n", error.c_str());
    return kNoStore;
  }
  const eeprom_log::Report report = eeprom_log::Decode(input);
  const std::string text = json ? eeprom_log::Json(report) : eeprom_log::Text(report);
  // The report is only given when all of it is written: a failed write
  // (standard output closed, a full disk) is an error, not a success.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const int writeErrno = errno;
  const bool flushed = written && std::fflush(stdout) == 0;
  if (!written || !flushed || std::ferror(stdout)) {
    const int reason = !flushed && written ? errno : writeErrno;
    std::fprintf(stderr, "eeprom-log: cannot write the report: %s\n", std::strerror(reason != 0 ? reason : EIO));
    return kCannotWrite;
  }
  return report.problems.empty() ? kSound : kProblems;
}
