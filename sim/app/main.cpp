// board-sim: the simulated board as a program. The serial console is on a
// pseudo-terminal (or standard input/output with --serial-stdio); the
// control console reads commands from standard input or a script.
//
// Real-time mode (default): virtual time follows the wall clock, in slices
// of at most 10 ms, while the control input and the serial console are
// served. --virtual: the board runs only inside "run" and as fast as the
// host allows, and every line the serial port sends is printed as
// "[SECONDS] TEXT", so a script gives the same transcript every time.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board.h"
#include "emu/emulated_core.h"
#include "mcu/flash_memory.h"
#include "commands_boot.h"
#include "devices/rgb_led.h"
#include "commands_store.h"
#include "console.h"
#include "devices/host_processor.h"
#include "devices/host_reset_lines.h"
#include "core/Version.h"
#include "devices/serial_terminal.h"
#include "interrupt.h"
#include "line_editor.h"
#include "serial_monitor.h"
#include "i2c_socket.h"
#include "i2c_socket_protocol.h"
#include "serial_pty.h"
#include "board_status.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr sim::Nanos kSlice = 10 * sim::kMilli;
// Input from the serial side is taken from when the firmware has had time
// to set up its port (a few milliseconds after power-on).
constexpr sim::Nanos kSerialInputFrom = 50 * sim::kMilli;
// After the end of serial input, board-sim ends once the port has been
// quiet this long (the replies to the last lines have come).
constexpr sim::Nanos kQuietTime = 2 * sim::kSecond;
// A control line longer than this is dropped, not gathered without end.
constexpr size_t kLongestControlLine = 65536;

struct Options {
  bool realTime = true;
  bool serialStdio = false;
  bool showLeds = false;
  std::string script;
  std::string eepromFile;  // the default state file unless --eeprom
  bool eepromGiven = false;
  std::string flashFile;   // the default state file unless --flash
  bool flashGiven = false;
  bool keepGoing = false;  // a script or piped input goes on after a failed command
  bool monitor = false;
  bool statusLine = false;
  std::string i2cSocket;   // empty: the default socket
  std::string chipImage;   // empty: the linked firmware runs
};

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: board-sim [--virtual] [--script FILE] [--serial-stdio] [--show-leds] [--chip-image FILE]\n"
               "  --virtual       run only inside 'run', as fast as possible; print the serial\n"
               "                  port's lines as [SECONDS] TEXT\n"
               "  --script FILE   read control commands from FILE instead of standard input\n"
               "  --serial-stdio  serial console on standard input/output instead of a\n"
               "                  pseudo-terminal (control commands then come from --script)\n"
               "  --show-leds     print every change of LD13, LD14 and the RGB LED\n"
               "  --eeprom FILE   keep the EEPROM image in FILE (default\n"
               "                  $XDG_STATE_HOME/board-sim/eeprom.bin or ~/.local/state/board-sim/eeprom.bin)\n"
               "  --flash FILE    keep the chip's 64 KB flash image in FILE (default flash.bin beside\n"
               "                  the EEPROM's file; a missing file starts from the built image)\n"
               "  --monitor       print what the serial port sends (<) and receives (>) as [SECONDS] < TEXT\n"
               "  --status-line   keep a live status line at the bottom of the terminal (interactive)\n"
               "  --keep-going    a script or piped input goes on after a command that failed\n"
               "                  (without it board-sim stops there); the exit status is 1 either way\n"
               "  --version       print the version and end\n"
               "  --i2c-socket PATH  offer the host's I2C bus on PATH (default\n"
               "                  $XDG_RUNTIME_DIR/board-sim/i2c.sock or /tmp/board-sim-UID/i2c.sock);\n"
               "                  scripts/host-exec.sh runs programs against it\n"
               "  --chip-image FILE  program FILE (ELF or raw binary) into the flash and run it on\n"
               "                  the emulated Cortex-M0; a fault of the core ends board-sim (exit 3)\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--virtual") o->realTime = false;
    else if (a == "--serial-stdio") o->serialStdio = true;
    else if (a == "--show-leds") o->showLeds = true;
    else if (a == "--keep-going") o->keepGoing = true;
    else if (a == "--monitor") o->monitor = true;
    else if (a == "--status-line") o->statusLine = true;
    else if (a == "--version") {
      std::printf("board-sim, simulated board for the supervisor firmware %s\n", SW_Version);
      std::exit(0);
    }
    else if (a == "--script" && i + 1 < argc) o->script = argv[++i];
    else if ((a == "--eeprom" || a == "--flash") && i + 1 < argc) {
      const bool eeprom = a == "--eeprom";
      (eeprom ? o->eepromFile : o->flashFile) = argv[++i];
      (eeprom ? o->eepromGiven : o->flashGiven) = true;
      if (argv[i][0] == '\0') {
        std::fprintf(stderr, "board-sim: %s needs a file name\n", a.c_str());
        return false;
      }
    }
    else if (a == "--i2c-socket" && i + 1 < argc) {
      o->i2cSocket = argv[++i];
      if (o->i2cSocket.empty()) {
        std::fprintf(stderr, "board-sim: --i2c-socket needs a path\n");
        return false;
      }
    }
    else if (a == "--chip-image" && i + 1 < argc) {
      o->chipImage = argv[++i];
      if (o->chipImage.empty()) {
        std::fprintf(stderr, "board-sim: --chip-image needs a file name\n");
        return false;
      }
    }
    else if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "board-sim: unknown option %s\n", a.c_str());
      Usage(stderr);
      return false;
    }
  }
  return true;
}

// The emulated chip has faulted (the core printed what it took): said once
// more as board-sim's own reason to stop.
bool ChipImageFaulted(sim::Board& board) {
  const sim::emu::EmulatedCore* core = board.emulatedCore();
  if (core == nullptr || core->faults().empty()) return false;
  static bool said = false;
  if (!said) std::fprintf(stderr, "board-sim: the chip image faulted: %s\n", core->faults().front().text.c_str());
  said = true;
  return true;
}

std::string Stamp(sim::Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "[%.3f]", static_cast<double>(t) / 1e9);
  return text;
}

// Runs the requests waiting on the host I2C socket on the host processor,
// while it has no transfer of its own under way.
void ServeI2cSocket(sim::Board& board, simapp::I2cSocketServer& socket) {
  if (!socket.listening() || board.host().busy()) return;
  socket.serve([&board](std::vector<sim::HostProcessor::Message> messages) {
    return board.host().transfer(std::move(messages));
  });
}

// Runs the board paced to the wall clock: virtual time = anchor + elapsed
// wall time. The serial bridge is served between slices.
class RealTimeRunner {
 public:
  RealTimeRunner(sim::Board& board, simapp::SerialBridge* bridge, simapp::I2cSocketServer& socket)
      : board_(board), bridge_(bridge), socket_(socket) {
    reanchor();
  }
  void reanchor() {
    wallStart_ = Clock::now();
    virtualStart_ = board_.now();
  }
  // Brings virtual time up to the wall clock, at most until `limit` or
  // until `until` holds (then true).
  bool catchUp(sim::Nanos limit = sim::kNever, const std::function<bool()>* until = nullptr) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wallStart_).count();
    sim::Nanos target = virtualStart_ + static_cast<sim::Nanos>(elapsed);
    if (target > limit) target = limit;
    bool held = false;
    while (!held && board_.now() < target) {
      pump();
      const sim::Nanos step = std::min(kSlice, target - board_.now());
      if (until != nullptr) held = board_.runUntil(*until, step);
      else board_.runFor(step);
    }
    pump();
    return held || (until != nullptr && (*until)());
  }
  // Runs paced until `done` holds or `timeout` has passed, serving the
  // serial bridge meanwhile: the host's blocking I2C transfers run so, and
  // the serial console keeps answering during a long one.
  bool runUntil(const std::function<bool()>& done, sim::Nanos timeout) {
    const sim::Nanos end = board_.now() + timeout;
    while (!done() && board_.now() < end) {
      waitForInput(bridge_ != nullptr ? bridge_->inputFd() : -1, -1, 1, nullptr);
      if (catchUp(end, &done)) return true;
    }
    return done();
  }
  void pump() {
    if (bridge_ != nullptr && board_.now() >= kSerialInputFrom) bridge_->pump();
  }
  // The serial input has ended: let the typing finish and the replies come.
  void drain() {
    while (board_.terminal().typing()) run(kSlice);
    sim::Nanos quietSince = board_.now();
    for (;;) {
      const auto& got = board_.terminal().received();
      if (!got.empty() && got.back().time > quietSince) quietSince = got.back().time;
      if (board_.now() - quietSince >= kQuietTime) return;
      run(kSlice);
    }
  }
  void run(sim::Nanos duration) {
    const sim::Nanos end = board_.now() + duration;
    while (board_.now() < end && !simapp::InterruptRequested() && !simapp::TerminationRequested()) {
      waitForInput(bridge_ != nullptr ? bridge_->inputFd() : -1, -1, 2, &socket_);
      catchUp(end);
      serveSocket();
    }
  }
  // Sleeps up to `ms` or until one of the descriptors (or the host I2C
  // socket) has input.
  static void waitForInput(int fdA, int fdB, int ms, const simapp::I2cSocketServer* socket) {
    std::vector<pollfd> fds;
    if (fdA >= 0) fds.push_back({fdA, POLLIN, 0});
    if (fdB >= 0) fds.push_back({fdB, POLLIN, 0});
    if (socket != nullptr) socket->addPollFds(&fds);
    if (simapp::WakeFd() >= 0) fds.push_back({simapp::WakeFd(), POLLIN, 0});
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    if (poll(fds.data(), fds.size(), ms) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // Requests that came on the host I2C socket, each transfer paced like
  // the console's.
  void serveSocket() { ServeI2cSocket(board_, socket_); }
  simapp::I2cSocketServer& socket() { return socket_; }

 private:
  sim::Board& board_;
  simapp::SerialBridge* bridge_;
  simapp::I2cSocketServer& socket_;
  Clock::time_point wallStart_;
  sim::Nanos virtualStart_ = 0;
};

// Virtual time: runs the board for `duration` as fast as it goes, typing
// the serial input (--serial-stdio) as it comes and the port takes it.
void RunFeedingSerialInput(sim::Board& board, simapp::SerialBridge* bridge, sim::Nanos duration) {
  const sim::Nanos end = board.now() + duration;
  while (board.now() < end && !simapp::InterruptRequested() && !simapp::TerminationRequested()) {
    if (bridge != nullptr && board.now() >= kSerialInputFrom) bridge->pump();
    board.runFor(std::min(kSlice, end - board.now()));
  }
}

// Board events on the output: resets, host reports, and the LEDs with
// --show-leds (the serial port's lines: serial_monitor.h). Through the line
// editor, so they do not break the line being typed.
void ReportBoardEvents(sim::Board& board, const Options& options, std::FILE* outFile) {
  board.addResetListener([&board, outFile](sim::ResetCause cause) {
    simapp::PrintLine(outFile, Stamp(board.now()) + " board: " + sim::ResetCauseName(cause) + " reset\n");
  });
  board.addCoreListener([&board, outFile](const std::string& what) {
    simapp::PrintLine(outFile, Stamp(board.now()) + " board: " + what + "\n");
  });
  board.hostReset().onReport = [&board, outFile](const std::string& text) {
    simapp::PrintLine(outFile, Stamp(board.now()) + " host: " + text + "\n");
  };
  if (options.showLeds) {
    // The discrete LEDs of the wiring table; both are lit while their pin is low.
    for (const char* led : {"LD14", "LD13"}) {
      const sim::PinId pin = sim::PinFor(led);
      board.port(pin.port).addListener(pin.pin, [&board, outFile, led](bool level) {
        simapp::PrintLine(outFile, Stamp(board.now()) + " " + led + (level ? " dark\n" : " lit\n"));
      });
    }
    // The RGB LED's colour as measured from its pins' duty cycles.
    board.rgbLed().onChange = [outFile](sim::Nanos when, uint32_t color) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%06X", color);
      simapp::PrintLine(outFile, Stamp(when) + " RGB " + (color == 0 ? std::string("off") : text) + "\n");
    };
  }
  std::fflush(outFile);
}

// The serial console on stdio or a pseudo-terminal; false (reported) when
// the pseudo-terminal cannot be opened. `bridged`: the port has a far end.
bool OpenSerialBridge(const Options& options, simapp::SerialBridge& bridge, std::FILE* outFile, bool* bridged) {
  *bridged = false;
  if (options.serialStdio) {
    bridge.useStdio();
    *bridged = true;
  } else if (options.realTime) {
    std::string error;
    if (!bridge.openPty(&error)) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return false;
    }
    *bridged = true;
    std::fprintf(outFile, "serial console on %s (38400 Bd, 8 data bits, odd parity, 1 stop bit)\n", bridge.path().c_str());
  }
  return true;
}

// Real time, serial console on stdio: the board goes on until its input ends.
void ServeSerialUntilInputEnds(RealTimeRunner& pacer, simapp::SerialBridge& bridge) {
  while (!bridge.inputClosed() && !simapp::TerminationRequested()) {
    RealTimeRunner::waitForInput(bridge.inputFd(), -1, 5, &pacer.socket());
    pacer.catchUp();
    pacer.serveSocket();
  }
  pacer.drain();
}

// Control commands typed on a terminal: line editing and history, the board
// running meanwhile; Ctrl-C stops a `run` or drops the line typed.
void RunEditedConsole(const Options& options, bool bridged, RealTimeRunner& pacer, simapp::SerialBridge& bridge,
                      simapp::StatusLine* statusLine, const std::function<bool(const std::string&)>& runLine) {
  simapp::CatchInterrupts();
  simapp::LineEditor editor("> ", runLine);
  while (!editor.done() && !simapp::TerminationRequested()) {
    if (options.realTime) {
      RealTimeRunner::waitForInput(STDIN_FILENO, bridged ? bridge.inputFd() : -1, 5, &pacer.socket());
      pacer.catchUp();
    } else {
      RealTimeRunner::waitForInput(STDIN_FILENO, -1, 100, &pacer.socket());
    }
    pacer.serveSocket();
    if (statusLine != nullptr) statusLine->update();
    if (simapp::InterruptRequested()) {
      simapp::ClearInterrupt();
      editor.dropLine();
    }
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    while (!editor.done() && poll(&fd, 1, 0) > 0) {
      if ((fd.revents & POLLIN) == 0) return;  // the terminal went away
      editor.readInput();
    }
  }
}

// Control commands from standard input, read without blocking the board.
void RunControlConsole(const Options& options, bool bridged, bool interactive, RealTimeRunner& pacer,
                       simapp::SerialBridge& bridge, std::ostream& out,
                       const std::function<bool(const std::string&)>& runLine) {
  std::string pending;
  bool skipping = false;
  if (interactive) {
    out << "> ";
    out.flush();
  }
  for (;;) {
    if (options.realTime) {
      RealTimeRunner::waitForInput(STDIN_FILENO, bridged ? bridge.inputFd() : -1, 5, &pacer.socket());
      pacer.catchUp();
      pacer.serveSocket();
    } else if (pacer.socket().listening()) {
      // Virtual time stands still while the console waits; only the socket's
      // transfers run the board meanwhile, each for its own bus time.
      RealTimeRunner::waitForInput(STDIN_FILENO, -1, -1, &pacer.socket());
      pacer.serveSocket();
    } else {
      // Also woken by SIGTERM or SIGHUP, even one that came just before.
      RealTimeRunner::waitForInput(STDIN_FILENO, -1, -1, nullptr);
    }
    if (simapp::TerminationRequested()) return;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const bool ready = (!options.realTime && !pacer.socket().listening()) || poll(&fd, 1, 0) > 0;
    if (!ready) continue;
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (!pending.empty()) runLine(pending);
      return;  // end of input
    }
    std::string_view got(buffer, static_cast<size_t>(n));
    if (skipping) {  // the rest of a line too long to keep
      const size_t end = got.find('\n');
      if (end == std::string_view::npos) continue;
      got.remove_prefix(end + 1);
      skipping = false;
    }
    pending.append(got);
    size_t newline;
    bool quit = false;
    while (!quit && !simapp::TerminationRequested() && (newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (options.realTime) pacer.catchUp();
      quit = runLine(line);
      if (interactive && !quit) {
        out << "> ";
        out.flush();
      }
    }
    if (quit) return;
    if (pending.size() > kLongestControlLine) {
      out << "console: a line longer than " << kLongestControlLine << " characters is ignored\n";
      out.flush();
      pending.clear();
      skipping = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  simapp::CatchTermination();  // SIGTERM and SIGHUP: the program ends as on quit
  std::ifstream scriptFile;
  if (!options.script.empty()) {
    scriptFile.open(options.script);
    if (!scriptFile) {
      std::fprintf(stderr, "board-sim: cannot read %s\n", options.script.c_str());
      return 2;
    }
  }
  if (options.serialStdio && options.script.empty() && !options.realTime) {
    std::fprintf(stderr, "board-sim: --serial-stdio with --virtual needs --script for the run commands\n");
    return 2;
  }

  std::unique_ptr<sim::Board> boardMade;
  try {
    boardMade = std::make_unique<sim::Board>(sim::BoardOptions{options.chipImage});
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "board-sim: %s\n", e.what());
    return 1;
  }
  sim::Board& board = *boardMade;
  {
    const std::string eepromFile = options.eepromGiven ? options.eepromFile : simapp::DefaultEepromFile();
    std::string error;
    if (!simapp::UseEepromFile(board, eepromFile, &error)) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    }
    // Without --flash the flash image lives beside the EEPROM image in use.
    const std::string flashFile = options.flashGiven ? options.flashFile
                                  : !options.eepromGiven ? simapp::DefaultFlashFile()
                                                               : simapp::FlashFileBeside(eepromFile);
    if (!simapp::UseFlashFile(board, flashFile, &error)) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    }
    // The chip image is programmed over what the flash file held.
    if (sim::emu::EmulatedCore* core = board.emulatedCore()) board.flash().loadImage(core->image().flash());
  }
  // With the serial console on stdout, reports go to stderr.
  std::ostream& out = options.serialStdio ? std::cerr : std::cout;
  std::FILE* outFile = options.serialStdio ? stderr : stdout;

  simapp::SerialBridge bridge;
  bool bridged = false;
  if (!OpenSerialBridge(options, bridge, outFile, &bridged)) return 1;
  if (bridged) bridge.attach(board.terminal());
  // What the port sent is kept only as long as it is looked at (the
  // transcript, the quiet time at the end): memory stays bounded.
  board.terminal().setHistoryLimit(4096);
  ReportBoardEvents(board, options, outFile);
  // The port's lines: the transcript in virtual time (no bridge), the monitor.
  simapp::SerialMonitor monitor(board, outFile, !options.realTime && !options.serialStdio);
  monitor.setOn(options.monitor);

  // The host's I2C bus on a socket wherever the board can serve it: in real
  // time, and in virtual time while the console reads standard input.
  simapp::I2cSocketServer i2cSocket;
  if (!options.realTime && !options.script.empty() && !options.i2cSocket.empty()) {
    std::fprintf(stderr, "board-sim: --i2c-socket is not served with --virtual --script (nothing waits for it)\n");
  }
  if (options.realTime || options.script.empty()) {
    const bool named = !options.i2cSocket.empty();
    const std::string path = named ? options.i2cSocket : i2csock::DefaultSocketPath();
    std::string error;
    if (i2cSocket.listen(path, !named, &error)) {
      std::fprintf(outFile, "host I2C bus %d on %s (scripts/host-exec.sh)\n", i2csock::kDefaultBus, path.c_str());
    } else if (named) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    } else {
      std::fprintf(stderr, "board-sim: the host I2C bus is not offered on a socket: %s\n", error.c_str());
    }
  }
  RealTimeRunner pacer(board, bridged ? &bridge : nullptr, i2cSocket);
  if (options.realTime) {
    board.host().setRunner([&pacer](const std::function<bool()>& done, sim::Nanos timeout) {
      return pacer.runUntil(done, timeout);
    });
  }
  simapp::ConsoleContext ctx{board, out,
                             [&](sim::Nanos d) {
                               if (options.realTime) pacer.run(d);
                               else RunFeedingSerialInput(board, bridged ? &bridge : nullptr, d);
                             },
                             ""};
  ctx.err = &std::cerr;
  board.powerOn();
  pacer.reanchor();

  const bool fromScript = !options.script.empty();
  const bool controlFromStdin = !fromScript && !options.serialStdio;
  const bool interactive = controlFromStdin && isatty(STDIN_FILENO);
  // A script or piped input stops at the first command that fails (exit
  // status 1) unless --keep-going; typed commands go on.
  bool stopped = false, failedCommands = false;
  size_t lineNumber = 0;
  bool chipFaulted = false;
  auto runLine = [&](const std::string& line) {
    ++lineNumber;
    if (!interactive) {
      const size_t start = line.find_first_not_of(" \t\r");
      if (start != std::string::npos && line[start] != '#') out << "> " << line << std::endl;
    }
    const bool quit = simapp::RunConsoleLine(ctx, line) == simapp::ConsoleResult::Quit;
    // A fault of the emulated chip ends the run (exit status 3).
    chipFaulted = chipFaulted || ChipImageFaulted(board);
    if (quit || chipFaulted) return true;
    if (!ctx.failed || interactive) return false;
    failedCommands = true;
    if (options.keepGoing) return false;
    std::fprintf(stderr, "board-sim: stopped at line %zu of %s, the command failed (--keep-going goes on)\n",
                 lineNumber, fromScript ? options.script.c_str() : "standard input");
    stopped = true;
    return true;
  };
  if (options.statusLine && !(interactive && isatty(STDOUT_FILENO))) {
    std::fprintf(stderr, "board-sim: --status-line needs the console on a terminal; left out\n");
    options.statusLine = false;
  }

  if (fromScript) {
    std::string line;
    bool quit = false;
    while (!quit && !simapp::TerminationRequested() && std::getline(scriptFile, line)) {
      if (options.realTime) pacer.catchUp();
      quit = runLine(line);
    }
    if (!quit && options.serialStdio && options.realTime) ServeSerialUntilInputEnds(pacer, bridge);
  } else if (options.serialStdio) {  // real time, no script: the serial console only
    ServeSerialUntilInputEnds(pacer, bridge);
  } else if (interactive) {
    std::unique_ptr<simapp::StatusLine> statusLine;
    if (options.statusLine) statusLine = std::make_unique<simapp::StatusLine>(board);
    RunEditedConsole(options, bridged, pacer, bridge, statusLine.get(), runLine);
  } else {
    RunControlConsole(options, bridged, interactive, pacer, bridge, out, runLine);
  }
  if (chipFaulted || ChipImageFaulted(board)) return 3;
  // A state file that could not be saved (reported when it happened).
  // With --keep-going a failed command still shows in the exit status.
  if (failedCommands && !stopped) std::fprintf(stderr, "board-sim: a command failed (--keep-going went on)\n");
  return simapp::StateSaveFailed() || failedCommands ? 1 : 0;
}
