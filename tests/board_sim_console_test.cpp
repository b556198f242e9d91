// The control console of board-sim, line by line as it receives them: every
// line gets a defined reaction, and no command's failure leaves the console.
#include <gtest/gtest.h>

#include <sstream>

#include "console.h"
#include "devices/host_processor.h"
#include "register_window.h"

namespace {

class ConsoleLineTest : public HostWindowTest {
 protected:
  // Runs one console line; what it printed is in printed().
  simapp::ConsoleResult line(const std::string& text) {
    out_.str("");
    simapp::ConsoleContext ctx{*board, out_, [this](sim::Nanos d) { board->runFor(d); }, ""};
    return simapp::RunConsoleLine(ctx, text);
  }
  std::string printed() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

TEST_F(ConsoleLineTest, LinesOfWhiteSpaceAloneAreBlank) {
  for (const char* text : {"\f", "\v", "\r\r", "\r", " \t\f\v ", "\f\v\r\r", "\t# comment", "\f#x"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(line(text), simapp::ConsoleResult::Continue);
    EXPECT_EQ(printed(), "");
  }
}

TEST_F(ConsoleLineTest, WhiteSpaceOfAnyKindSeparatesWords) {
  struct Case {
    const char* text;
    const char* printed;
  } const cases[] = {
      {"\fbogus\v", "unknown command: bogus (help lists the commands)\n"},
      {"run\f", "usage: run DURATION\n"},
      {"run\v1ms\r\r", ""},
      {"pulse\ton\f", "pulse: on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(line(c.text), simapp::ConsoleResult::Continue);
    EXPECT_EQ(printed(), c.printed);
  }
  EXPECT_EQ(line("\fquit\v"), simapp::ConsoleResult::Quit);
}

TEST_F(ConsoleLineTest, RunRefusesMoreThanAnHourAndRunsWhatItAccepts) {
  struct Case {
    const char* text;
    sim::Nanos advance;
    const char* printed;
  } const cases[] = {
      {"run 5000000min", 0, "run: 5000000min is longer than 60min, the most one command runs\n"},
      {"run 3600.001s", 0, "run: 3600.001s is longer than 60min, the most one command runs\n"},
      {"run 1e9s", 0, "usage: run DURATION\n"},
      {"run 250ms", 250 * sim::kMilli, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const sim::Nanos before = board->now();
    EXPECT_EQ(line(c.text), simapp::ConsoleResult::Continue);
    EXPECT_EQ(printed(), c.printed);
    EXPECT_EQ(board->now() - before, c.advance);
  }
}

// Twelve reads of 65535 bytes need more than a minute of bus time: the
// transfer runs to its end and the tool reports it as i2c-tools would.
TEST_F(ConsoleLineTest, TransferOfMoreThanAMinuteOfBusTimeCompletes) {
  std::string command = "i2ctransfer -y 1";
  for (int i = 0; i < 12; ++i) command += " r65535@0x28";
  const sim::Nanos before = board->now();
  const uint64_t done = board->host().transfersDone();
  EXPECT_EQ(line(command), simapp::ConsoleResult::Continue);
  EXPECT_EQ(board->host().transfersDone(), done + 1);
  EXPECT_GT(board->now() - before, 60 * sim::kSecond);
  EXPECT_EQ(printed().find("transfer did not end"), std::string::npos) << printed().substr(0, 200);
  EXPECT_EQ(printed().rfind("0x", 0), 0u) << printed().substr(0, 200);
  EXPECT_FALSE(board->host().busy());
}
