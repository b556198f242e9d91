#include "line_editor.h"

#include <editline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"

namespace simapp {

namespace {
LineEditor* active = nullptr;

// Tab: command names and their words (console.h), file names where a
// command takes a file and no word of its own fits.
std::vector<std::string> completions;

char* NextCompletion(const char*, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  return next < completions.size() ? strdup(completions[next++].c_str()) : nullptr;
}

char** Complete(const char* text, int start, int) {
  bool files = false;
  completions = CompleteConsoleWord(std::string(rl_line_buffer, static_cast<size_t>(start)), text, &files);
  rl_attempted_completion_over = files ? 0 : 1;  // 0: libedit's own file names
  if (completions.empty()) return nullptr;
  return rl_completion_matches(text, NextCompletion);
}
}  // namespace

LineEditor* ActiveLineEditor() { return active; }

void PrintLine(std::FILE* file, const std::string& text) {
  if (active != nullptr && file == stdout) {
    active->printAbove(text);
    return;
  }
  std::fputs(text.c_str(), file);
  std::fflush(file);
}

LineEditor::LineEditor(const std::string& prompt, std::function<bool(const std::string&)> runLine)
    : prompt_(prompt), runLine_(std::move(runLine)) {
  if (active != nullptr) throw std::logic_error("one line editor at a time");
  active = this;
  // Ctrl-C is board-sim's own (interrupt.h); libedit leaves the signals alone.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 1;
  rl_instream = stdin;
  rl_outstream = stdout;
  rl_attempted_completion_function = Complete;
  using_history();
  stifle_history(1000);
  rl_callback_handler_install(prompt_.c_str(), &LineEditor::OnLine);
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  rl_deprep_terminal();
  active = nullptr;
}

void LineEditor::OnLine(char* line) {
  LineEditor* self = active;
  if (self == nullptr) return;
  if (line == nullptr) {  // end of input
    self->done_ = true;
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return;
  }
  const std::string text = line;
  std::free(line);
  // A line that is only blanks, or the same as the one before, is not kept twice.
  if (text.find_first_not_of(" \t") != std::string::npos) {
    const HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (last == nullptr || last->line == nullptr || text != last->line) add_history(text.c_str());
  }
  self->inCommand_ = true;
  const bool quit = self->runLine_(text);
  self->inCommand_ = false;
  self->lineRan_ = true;
  if (quit) self->done_ = true;
}

void LineEditor::readInput() {
  if (done_) return;
  lineRan_ = false;
  rl_callback_read_char();
  // After a completed line libedit goes back to reading whole lines (which
  // would stop the board while one is typed) with the terminal in its
  // normal mode: installed again, it reads a character at a time, in its
  // editing mode, and prints the prompt.
  if (lineRan_ && !done_) rl_callback_handler_install(prompt_.c_str(), &LineEditor::OnLine);
}

void LineEditor::dropLine() {
  if (inCommand_) return;
  rl_replace_line("", 0);
  std::fputs("^C\n", stdout);  // the terminal does not echo it while editing
  std::fflush(stdout);
  rl_forced_update_display();
}

void LineEditor::printAbove(const std::string& text) {
  if (inCommand_) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  // Back to the start of the line, clear it, print, then draw prompt and line again.
  std::fputs("\r\033[K", stdout);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  rl_forced_update_display();
}

}  // namespace simapp
