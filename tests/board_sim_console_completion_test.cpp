// Tab in the control console: what it offers for the word being typed,
// from the command table (command names, then each command's own words
// from its usage), and where a file name goes instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "board_sim_process.h"
#include "console.h"
#include "scratch_dir.h"

namespace {

struct Case {
  const char* before;
  const char* partial;
  std::vector<std::string> offered;
  bool files;
};

}  // namespace

TEST(BoardSimConsoleCompletion, OffersCommandsTheirWordsAndFileNames) {
  const Case cases[] = {
      {"", "fla", {"flash"}, false},
      {"", "p", {"power-cycle", "pulse"}, false},
      {"", "q", {"quit"}, false},
      {"  ", "ru", {"run"}, false},
      {"help ", "serial", {"serial", "serial-mode"}, false},
      {"flash ", "", {"built", "load"}, false},
      {"flash ", "b", {"built"}, false},
      {"hotswap ", "", {"absent", "boot-info", "no-ack", "present"}, false},
      {"monitor ", "o", {"off", "on"}, false},
      {"flash load ", "", {}, true},
      {"eeprom save ", "/tm", {}, true},
      {"trace start ", "", {}, true},
      {"run ", "", {}, false},
      {"no-such-command ", "", {}, false},
      // Nothing of its own fits: a file name, as the command takes one.
      {"flash ", "x", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + "|" + c.partial);
    bool files = !c.files;
    EXPECT_EQ(simapp::CompleteConsoleWord(c.before, c.partial, &files), c.offered);
    EXPECT_EQ(files, c.files);
  }
}

// help COMMAND explains one command; the list and every explanation fit 80 columns.
TEST(BoardSimConsoleCompletion, HelpExplainsOneCommandAndFitsEightyColumns) {
  sim::Board board;
  std::ostringstream out, err;
  simapp::ConsoleContext ctx{board, out, [](sim::Nanos) {}, ""};
  ctx.err = &err;
  simapp::RunConsoleLine(ctx, "help flash");
  EXPECT_EQ(out.str(),
            "usage: flash [load FILE|built]\n"
            "  the chip's 64 KB flash: state, an image from the start, the built image\n");
  EXPECT_FALSE(ctx.failed);
  simapp::RunConsoleLine(ctx, "help nonsense");
  EXPECT_TRUE(ctx.failed);
  EXPECT_EQ(err.str(), "help: no command nonsense (help lists the commands)\n");
  out.str("");
  simapp::RunConsoleLine(ctx, "help");
  for (const auto& command : simapp::ConsoleCommands()) {
    simapp::RunConsoleLine(ctx, "help " + command.name);
    EXPECT_NE(out.str().find("  " + command.name), std::string::npos) << command.name;
  }
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
}

// The same at a terminal: Tab completes and Enter runs the completed line.
TEST(BoardSimConsoleCompletion, TabCompletesAtTheTerminal) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pexpect' 2>/dev/null"), 0) << "python3-pexpect is not installed";
  boardtest::ScratchDir scratch("board-sim-completion");
  ASSERT_FALSE(scratch.path().empty());
  const std::string command = "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/console_completion.py " +
                              boardsimtest::Program() + " " + scratch.path() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(scratch.path() + "/session.log");
  const std::string session((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << session;
}

// status --json: the status block's facts as one JSON object on one line.
TEST(BoardSimStatusJson, TheSameFactsAsTheBlock) {
  sim::Board board;
  board.powerOn();
  board.runFor(3 * sim::kSecond);
  std::ostringstream out, err;
  simapp::ConsoleContext ctx{board, out, [](sim::Nanos) {}, ""};
  ctx.err = &err;
  simapp::RunConsoleLine(ctx, "status --json");
  const std::string line = out.str();
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  const nlohmann::json status = nlohmann::json::parse(line);
  out.str("");
  simapp::RunConsoleLine(ctx, "status");
  const std::string block = out.str();
  EXPECT_NE(block.find("LD13         " + status.at("ld13").get<std::string>() + "\n"), std::string::npos) << block;
  EXPECT_NE(block.find("host         " + status.at("host").at("state").get<std::string>()), std::string::npos);
  EXPECT_NE(block.find("watchdog     " + status.at("watchdog").at("mode").get<std::string>() + " (time-out " +
                       std::to_string(status.at("watchdog").at("timeout_s").get<int>()) + " s)"),
            std::string::npos)
      << block;
  EXPECT_EQ(status.at("temperatures_c").size(), 10u);
  EXPECT_TRUE(status.at("buses").at("bus1").at("eeprom_0xA0").get<bool>());
  EXPECT_NEAR(status.at("time_s").get<double>(), 3.0, 0.01);
  simapp::RunConsoleLine(ctx, "status --xml");
  EXPECT_TRUE(ctx.failed);
  EXPECT_EQ(err.str(), "usage: status [--json]\n");
}
