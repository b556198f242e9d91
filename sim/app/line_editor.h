// The control console on a terminal: line editing and history from libedit
// (its readline interface, read one character at a time so the board runs
// while the user types), lines the board prints shown above the line being
// typed, and Ctrl-C: it stops a running `run` (interrupt.h) and, at the
// prompt, drops the line typed so far.
#pragma once
#include <functional>
#include <string>

namespace simapp {

class LineEditor {
 public:
  // `runLine` gets every complete line (Enter) and returns true to end the
  // console. Only one editor exists at a time.
  LineEditor(const std::string& prompt, std::function<bool(const std::string&)> runLine);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Takes what standard input holds now (call when it is readable): edits
  // the line, runs a completed one. Then done() may hold.
  void readInput();
  // The end of input (Ctrl-D on an empty line) or a command that ends the console.
  bool done() const { return done_; }
  // Ctrl-C at the prompt: the line typed so far is dropped.
  void dropLine();
  // Prints complete lines above the line being typed, which is then drawn again.
  void printAbove(const std::string& text);

 private:
  static void OnLine(char* line);
  std::string prompt_;
  std::function<bool(const std::string&)> runLine_;
  bool done_ = false;
  bool lineRan_ = false;
  bool inCommand_ = false;  // a command runs: its output and the board's go out plainly
};

// The editor in use, or null (piped input, scripts): printers of board
// events go through it so they do not break the line being typed.
LineEditor* ActiveLineEditor();
// Prints `text` to `file`, above the line being typed when `file` is the
// editor's terminal.
void PrintLine(std::FILE* file, const std::string& text);

}  // namespace simapp
