// The command lines of every program and script, option by option: each
// takes --opt=VALUE (and --opt VALUE), --help prints a synopsis naming
// every option on standard output with exit status 0, --version answers,
// and an unknown option or a value given to a flag is a usage error with
// exit status 2. An option is checked by putting --version after it: the
// program gets there (exit 0) only when it took the option.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Result {
  int status = -1;
  std::string out;
};

Result Command(const std::string& command) {
  Result r;
  std::FILE* p = popen((command + " 2>/dev/null </dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Option {
  const char* name;   // without the dashes
  const char* value;  // nullptr: a flag
};

struct Program {
  std::string path;
  std::vector<Option> options;  // every option but --help and --version
  bool versionAfter;            // --version after an option ends the program (no build, no run)
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {std::string(BINARY_DIR) + "/sim/app/board-sim",
       {{"virtual", nullptr},
        {"script", "/dev/null"},
        {"serial-stdio", nullptr},
        {"show-leds", nullptr},
        {"eeprom", "/tmp/e.bin"},
        {"flash", "/tmp/f.bin"},
        {"monitor", nullptr},
        {"status-line", nullptr},
        {"keep-going", nullptr},
        {"i2c-socket", "/tmp/s.sock"},
        {"chip-image", "/tmp/c.elf"},
        {"pty-link", "/tmp/pty"},
        {"control", "/tmp/c.sock"},
        {"web", "8080"}},
       true},
      {std::string(BINARY_DIR) + "/tools/supervisor-ctl", {{"bus", "1"}, {"address", "0x28"}, {"json", nullptr}}, true},
      {std::string(BINARY_DIR) + "/tools/eeprom-log", {{"json", nullptr}}, true},
      {std::string(BINARY_DIR) + "/sim/cycle-report",
       {{"image", "x.elf"}, {"memory-report", "m.txt"}, {"out", "o.txt"}, {"seconds", "6"}},
       true},
      {std::string(SOURCE_DIR) + "/scripts/host-exec.sh",
       {{"socket", "/tmp/s.sock"}, {"bus", "1"}, {"board-time", "/tmp/c.sock"}},
       true},
      {std::string(SOURCE_DIR) + "/scripts/fuzz.sh", {{"runs", "3"}, {"jobs", "2"}}, true},
      {std::string(SOURCE_DIR) + "/scripts/test.sh", {}, true},
      {std::string(SOURCE_DIR) + "/scripts/install-deps.sh", {{"optional", nullptr}}, true},
      // Its other options are board-sim's, taken after a build: only --help here.
      {std::string(SOURCE_DIR) + "/scripts/board-sim.sh", {}, false},
  };
  return programs;
}

std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

TEST(ToolOptions, HelpListsEveryOptionOnStandardOutput) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(Name(p.path));
    const Result help = Command(p.path + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    // The options the help names are the table's, no more and no fewer.
    std::set<std::string> named, listed{"help", "version"};
    const std::regex option("--([a-z][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1]);
    }
    for (const Option& o : p.options) listed.insert(o.name);
    for (const std::string& n : listed) EXPECT_EQ(named.count(n), 1u) << "--" << n << " not in the help:\n" << help.out;
    if (Name(p.path) != "board-sim.sh") {
      for (const std::string& n : named) EXPECT_EQ(listed.count(n), 1u) << "--" << n << " is not in the table";
    }
    const Result version = Command(p.path + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find(Name(p.path).substr(0, Name(p.path).find('.'))), std::string::npos) << version.out;
  }
}

TEST(ToolOptions, EveryOptionTakesBothFormsAndWrongOnesAreUsageErrors) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(Name(p.path));
    if (!p.versionAfter) continue;
    EXPECT_EQ(Command(p.path + " --no-such-option").status, 2);
    for (const Option& o : p.options) {
      SCOPED_TRACE(o.name);
      const std::string opt = std::string("--") + o.name;
      if (o.value == nullptr) {
        EXPECT_EQ(Command(p.path + " " + opt + " --version").status, 0);
        EXPECT_EQ(Command(p.path + " " + opt + "=1 --version").status, 2) << "a flag takes no value";
      } else {
        EXPECT_EQ(Command(p.path + " " + opt + "=" + o.value + " --version").status, 0);
        EXPECT_EQ(Command(p.path + " " + opt + " " + o.value + " --version").status, 0);
        EXPECT_EQ(Command(p.path + " " + opt).status, 2) << "a value is needed";
      }
    }
  }
}

// The bash completion offers every option of board-sim's help.
TEST(ToolOptions, TheBashCompletionKnowsEveryBoardSimOption) {
  std::ifstream in(std::string(SOURCE_DIR) + "/scripts/board-sim.bash-completion");
  const std::string completion((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(completion.empty());
  for (const Option& o : Programs()[0].options) {
    EXPECT_TRUE(std::regex_search(completion, std::regex(std::string("--") + o.name + "[^a-z-]"))) << o.name;
  }
}
