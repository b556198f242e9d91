// board-sim: the simulated board as a program. The serial console is on a
// pseudo-terminal (or standard input/output with --serial-stdio); the
// control console reads commands from standard input or a script.
//
// Real-time mode (default): virtual time follows the wall clock, in slices
// of at most 10 ms, while the control input and the serial console are
// served. --virtual: the board runs only inside "run" and as fast as the
// host allows, and every line the serial port sends is printed as
// "[SECONDS] TEXT", so a script gives the same transcript every time.
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_status.h"
#include "commands_boot.h"
#include "commands_store.h"
#include "console.h"
#include "control_input.h"
#include "control_server.h"
#include "core/Version.h"
#include "devices/host_processor.h"
#include "devices/host_reset_lines.h"
#include "devices/rgb_led.h"
#include "devices/serial_terminal.h"
#include "emu/emulated_core.h"
#include "i2c_socket.h"
#include "i2c_socket_protocol.h"
#include "input_file.h"
#include "interrupt.h"
#include "line_editor.h"
#include "mcu/flash_memory.h"
#include "serial_monitor.h"
#include "serial_pty.h"
#include "web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr sim::Nanos kSlice = 10 * sim::kMilli;
// Input from the serial side is taken from when the firmware has had time
// to set up its port (a few milliseconds after power-on).
constexpr sim::Nanos kSerialInputFrom = 50 * sim::kMilli;
// After the end of serial input, board-sim ends once the port has been
// quiet this long (the replies to the last lines have come).
constexpr sim::Nanos kQuietTime = 2 * sim::kSecond;

struct Options {
  bool realTime = true;
  bool serialStdio = false;
  bool showLeds = false;
  std::string script;
  std::string eepromFile;  // the default state file unless --eeprom
  bool eepromGiven = false;
  std::string flashFile;  // --flash: the only file that keeps the flash
  bool flashGiven = false;
  bool keepGoing = false;  // a script or piped input goes on after a failed command
  bool monitor = false;
  bool statusLine = false;
  std::string i2cSocket;  // empty: the default socket
  std::string chipImage;  // empty: the linked firmware runs
  std::string ptyLink;    // empty: no link to the serial pty
  std::string control;    // empty: no control socket
  std::string web;        // empty: no front panel
};

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: board-sim [--virtual] [--script FILE] [--serial-stdio] [--show-leds]\n"
               "                 [--eeprom FILE] [--flash FILE] [--monitor] [--status-line]\n"
               "                 [--keep-going] [--i2c-socket PATH] [--chip-image FILE]\n"
               "                 [--pty-link PATH] [--control PATH] [--web [ADDR:]PORT]\n"
               "                 [--help] [--version]\n"
               "The simulated supervisor board: the serial console on a pseudo-terminal, the\n"
               "control console on standard input. An option's value follows it after a\n"
               "blank or an equals sign.\n"
               "  --virtual          run only inside 'run', as fast as possible; print the\n"
               "                     serial port's lines as [SECONDS] TEXT\n"
               "  --script FILE      read control commands from FILE instead of standard input\n"
               "  --serial-stdio     serial console on standard input/output instead of a\n"
               "                     pseudo-terminal (control commands then come from --script)\n"
               "  --show-leds        print every change of LD13, LD14 and the RGB LED\n"
               "  --eeprom FILE      keep the EEPROM image in FILE (default\n"
               "                     $XDG_STATE_HOME/board-sim/eeprom.bin or\n"
               "                     ~/.local/state/board-sim/eeprom.bin)\n"
               "  --flash FILE       keep the chip's 64 KB flash image in FILE (a missing file\n"
               "                     starts from the built image); without it the flash holds\n"
               "                     the built image at every start and what is programmed is\n"
               "                     kept nowhere\n"
               "  --monitor          print what the serial port sends (<) and receives (>) as\n"
               "                     [SECONDS] < TEXT\n"
               "  --status-line      keep a live status line at the bottom of the terminal\n"
               "  --keep-going       a script or piped input goes on after a command that\n"
               "                     failed (without it board-sim stops there); the exit\n"
               "                     status is 1 either way\n"
               "  --i2c-socket PATH  offer the host's I2C bus on PATH (default\n"
               "                     $XDG_RUNTIME_DIR/board-sim/i2c.sock or\n"
               "                     /tmp/board-sim-UID/i2c.sock); scripts/host-exec.sh runs\n"
               "                     programs against it\n"
               "  --chip-image FILE  program FILE (ELF or raw binary) into the flash and run it\n"
               "                     on the emulated Cortex-M0; a fault of the core ends\n"
               "                     board-sim (exit 3)\n"
               "  --pty-link PATH    keep a symbolic link PATH to the serial console's\n"
               "                     pseudo-terminal while board-sim runs\n"
               "  --control PATH     serve the JSON control protocol on the Unix socket PATH\n"
               "                     (docs/control-protocol.md) instead of the console; with\n"
               "                     --virtual the board moves only in its clients' runs\n"
               "  --web [ADDR:]PORT  serve the front panel on http://ADDR:PORT (ADDR default\n"
               "                     127.0.0.1, PORT 0 a free one; docs/web-panel.md) instead\n"
               "                     of the console, with a token in the address it prints\n"
               "  --help             print this help and end\n"
               "  --version          print the version and end\n"
               "Exit status: 0 done, 1 a command or a file failed, 2 a wrong command line,\n"
               "3 the chip image faulted.\n");
}

// GNU-style options (getopt_long): --opt VALUE and --opt=VALUE, any order;
// a wrong command line is said with the usage on standard error (exit 2).
bool ParseOptions(int argc, char** argv, Options* o) {
  enum : int {
    kVirtual = 1000,
    kScript,
    kSerialStdio,
    kShowLeds,
    kEeprom,
    kFlash,
    kMonitor,
    kStatusLine,
    kKeepGoing,
    kI2cSocket,
    kChipImage,
    kPtyLink,
    kControl,
    kWeb,
    kVersion
  };
  static const option kLong[] = {{"virtual", no_argument, nullptr, kVirtual},
                                 {"script", required_argument, nullptr, kScript},
                                 {"serial-stdio", no_argument, nullptr, kSerialStdio},
                                 {"show-leds", no_argument, nullptr, kShowLeds},
                                 {"eeprom", required_argument, nullptr, kEeprom},
                                 {"flash", required_argument, nullptr, kFlash},
                                 {"monitor", no_argument, nullptr, kMonitor},
                                 {"status-line", no_argument, nullptr, kStatusLine},
                                 {"keep-going", no_argument, nullptr, kKeepGoing},
                                 {"i2c-socket", required_argument, nullptr, kI2cSocket},
                                 {"chip-image", required_argument, nullptr, kChipImage},
                                 {"pty-link", required_argument, nullptr, kPtyLink},
                                 {"control", required_argument, nullptr, kControl},
                                 {"web", required_argument, nullptr, kWeb},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  const auto wrong = [](const std::string& what) {
    std::fprintf(stderr, "board-sim: %s\n", what.c_str());
    Usage(stderr);
    return false;
  };
  // A value that must not be empty (a file or a path).
  const auto take = [&](std::string* into, const char* option, const char* what) {
    *into = optarg;
    if (into->empty()) {
      std::fprintf(stderr, "board-sim: --%s needs %s\n", option, what);
      return false;
    }
    return true;
  };
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case kVirtual: o->realTime = false; break;
      case kSerialStdio: o->serialStdio = true; break;
      case kShowLeds: o->showLeds = true; break;
      case kKeepGoing: o->keepGoing = true; break;
      case kMonitor: o->monitor = true; break;
      case kStatusLine: o->statusLine = true; break;
      case kScript: ok = take(&o->script, "script", "a file name"); break;
      case kEeprom: ok = take(&o->eepromFile, "eeprom", "a file name"), o->eepromGiven = true; break;
      case kFlash: ok = take(&o->flashFile, "flash", "a file name"), o->flashGiven = true; break;
      case kI2cSocket: ok = take(&o->i2cSocket, "i2c-socket", "a path"); break;
      case kChipImage: ok = take(&o->chipImage, "chip-image", "a file name"); break;
      case kPtyLink: ok = take(&o->ptyLink, "pty-link", "a path"); break;
      case kControl: ok = take(&o->control, "control", "a path"); break;
      case kWeb: ok = take(&o->web, "web", "[ADDR:]PORT"); break;
      case 'h': Usage(stdout); std::exit(0);
      case kVersion:
        std::printf("board-sim, simulated board for the supervisor firmware %s\n", SW_Version);
        std::exit(0);
      case ':': return wrong(std::string(argv[optind - 1]) + " needs a value");
      default: return wrong(std::string("unknown option ") + argv[optind - 1]);
    }
    if (!ok) return false;
  }
  if (optind < argc) return wrong(std::string("unknown option ") + argv[optind]);
  if (!o->control.empty() && (!o->script.empty() || o->serialStdio))
    return wrong("--control takes the place of the console: not with --script or --serial-stdio");
  if (!o->web.empty() && (!o->script.empty() || o->serialStdio))
    return wrong("--web takes the place of the console: not with --script or --serial-stdio");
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

// The chip image of the build this program belongs to: an installed
// board-sim's under its own prefix, the build tree's for the one built there
// (sim/app/CMakeLists.txt).
// Empty `*installedBin` for the copy in the build tree.
std::string BuiltImagePath(std::string* installedBin) {
  installedBin->clear();
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return BOARD_SIM_BUILD_TREE_IMAGE;
  exe[n] = '\0';
  const std::string dir = std::string(exe).substr(0, std::string(exe).rfind('/'));
  char buildDir[PATH_MAX];
  if (realpath(BOARD_SIM_BUILD_DIR, buildDir) != nullptr && dir == buildDir) return BOARD_SIM_BUILD_TREE_IMAGE;
  *installedBin = dir;
  return dir + "/" + BOARD_SIM_INSTALLED_IMAGE;
}

// The core stopped at a flash that is not the linked firmware's image: what
// the flash holds and the ways on, in one line.
std::string NotTheLinkedFirmware(sim::Board& board, const Options& options) {
  sim::FlashMemory& flash = board.flash();
  const std::string file = options.flashGiven ? options.flashFile : "FILE";
  std::string line = (options.flashGiven ? options.flashFile : std::string("the flash")) +
                     (flash.blank() ? " is erased" : " holds another image") +
                     ", not the linked firmware; the core stops (";
  if (flash.builtImage().empty()) line += "no chip image has been built; ";
  else line += "'flash built' and 'power-cycle' run the built image; ";
  return line + "--chip-image " + file + " runs " + (options.flashGiven ? "what it holds" : "an image") +
         " on the emulated core)";
}

// Board events on the output: resets, host reports, and the LEDs with
// --show-leds (the serial port's lines: serial_monitor.h). Through the line
// editor, so they do not break the line being typed.
void ReportBoardEvents(sim::Board& board, const Options& options, std::FILE* outFile) {
  board.addResetListener([&board, outFile](sim::ResetCause cause) {
    simapp::PrintLine(outFile, Stamp(board.now()) + " board: " + sim::ResetCauseName(cause) + " reset\n");
  });
  board.addCoreListener([&board, &options, outFile](const std::string& what) {
    const bool stopped = what.rfind("no code the simulator runs at ", 0) == 0;
    const std::string line = stopped && board.emulatedCore() == nullptr && !board.firmwareInFlash()
                                 ? NotTheLinkedFirmware(board, options)
                                 : what;
    simapp::PrintLine(outFile, Stamp(board.now()) + " board: " + line + "\n");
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
    std::fprintf(outFile, "serial console on %s (38400 Bd, 8 data bits, odd parity, 1 stop bit)\n",
                 bridge.path().c_str());
  }
  return true;
}

// --pty-link: a symbolic link to the serial console's pseudo-terminal, made
// in one step (a new link beside it renamed over the old one) and removed at
// the end while it still points there. Only a symbolic link at the path (an
// older run's) is replaced; a file or folder there is refused.
class PtyLink {
 public:
  PtyLink() = default;
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;
  ~PtyLink() {
    if (path_.empty()) return;
    char got[PATH_MAX];
    const ssize_t n = readlink(path_.c_str(), got, sizeof got);
    if (n >= 0 && std::string(got, static_cast<size_t>(n)) == target_) unlink(path_.c_str());
  }
  bool make(const std::string& path, const std::string& target, std::string* error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      *error = path + " is there and is no symbolic link; --pty-link replaces only a link";
      return false;
    }
    const std::string temp = path + ".new-" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
      *error = "cannot make the link " + path + ": " + std::strerror(errno);
      unlink(temp.c_str());
      return false;
    }
    path_ = path;
    target_ = target;
    return true;
  }

 private:
  std::string path_, target_;
};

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
                       const std::function<bool(const std::string&)>& runLine, const std::function<void()>& dropped,
                       bool* inputFailed) {
  simapp::ControlInput input(STDIN_FILENO, "standard input");
  if (interactive) {
    out << "> ";
    out.flush();
  }
  auto run = [&](const std::string& line) {
    if (simapp::TerminationRequested()) return true;  // SIGTERM or SIGHUP: no further line
    if (options.realTime) pacer.catchUp();
    const bool quit = runLine(line);
    if (interactive && !quit) {
      out << "> ";
      out.flush();
    }
    return quit;
  };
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
    bool ended = false;
    if (simapp::ReadAndRunLines(input, run, dropped, &ended, inputFailed) || ended) return;
  }
}

// --control: the board under the control socket's clients, until SIGTERM,
// SIGHUP or Ctrl-C. In virtual time the board moves only inside a client's run (and
// the host I2C socket's transfers); in real time it runs and the clients
// look on.
void RunControlSocket(const Options& options, sim::Board& board, RealTimeRunner& pacer, simapp::SerialBridge* bridge,
                      simapp::ControlServer& control, simapp::WebServer* web) {
  std::vector<pollfd> fds;
  const auto waitForInput = [&](int ms) {
    fds.clear();
    control.addPollFds(&fds);
    if (web != nullptr) {
      web->addPollFds(&fds);
      const int webMs = web->pollTimeoutMs();
      if (webMs >= 0 && (ms < 0 || webMs < ms)) ms = webMs;
    }
    pacer.socket().addPollFds(&fds);
    if (bridge != nullptr && bridge->inputFd() >= 0) fds.push_back({bridge->inputFd(), POLLIN, 0});
    if (simapp::WakeFd() >= 0) fds.push_back({simapp::WakeFd(), POLLIN, 0});
    poll(fds.data(), fds.size(), ms);
  };
  const auto serve = [&] {
    pacer.serveSocket();
    if (web != nullptr) web->serve();
    control.serve();
  };
  // Ctrl-C ends it as SIGTERM does: the socket file is removed on the way out.
  simapp::CatchInterrupts();
  while (!simapp::TerminationRequested() && !simapp::InterruptRequested() && !ChipImageFaulted(board)) {
    if (options.realTime) {
      waitForInput(5);
      pacer.catchUp();
      serve();
    } else if (!control.wantsTime()) {
      waitForInput(-1);
      serve();
    } else {
      sim::Nanos until = 0;
      int waitMs = 0;
      control.nextStep(&until, &waitMs);
      waitForInput(waitMs);
      serve();
      if (control.wantsTime() && until > board.now()) {
        // Watching every step for an event costs the board most of its
        // speed: only a run or wait for an event pays for it.
        if (control.watchesEvents()) board.runUntil([&control] { return control.stopInStep(); }, until - board.now());
        else board.runFor(until - board.now());
      }
    }
    control.afterStep();
    // What the control server sent its panel clients goes on to them now.
    if (web != nullptr) web->serve();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  simapp::CatchTermination();  // SIGTERM and SIGHUP: the program ends as on quit
  // A script is a file, a FIFO or a pipe (--script <(...)); not a directory or a device.
  int scriptFd = -1;
  if (!options.script.empty()) {
    sim::InputFileRules rules;
    rules.streams = true;
    std::string error;
    scriptFd = sim::OpenInputFile(options.script, rules, &error);
    if (scriptFd < 0) {
      std::fprintf(stderr, "board-sim: --script: %s\n", error.c_str());
      return 2;
    }
  }
  if (options.serialStdio && options.script.empty() && !options.realTime) {
    std::fprintf(stderr, "board-sim: --serial-stdio with --virtual needs --script for the run commands\n");
    return 2;
  }

  std::unique_ptr<sim::Board> boardMade;
  std::string installedBin;
  const std::string builtImage = BuiltImagePath(&installedBin);
  try {
    // The flash starts from the current build's image at every start; a
    // flash file the user names holds what it holds, and the linked
    // firmware runs from it only while it holds that image.
    boardMade = std::make_unique<sim::Board>(sim::BoardOptions{options.chipImage, builtImage, !options.flashGiven});
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "board-sim: %s\n", e.what());
    return 1;
  }
  sim::Board& board = *boardMade;
  simapp::FollowChipFrameFormat(board);
  {
    const std::string eepromFile = options.eepromGiven ? options.eepromFile : simapp::DefaultEepromFile();
    std::string error;
    if (!simapp::UseEepromFile(board, eepromFile, &error)) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    }
    if (board.flash().builtImage().empty() && options.chipImage.empty()) {
      std::fprintf(stderr, "board-sim: no chip image has been built (%s is missing); %s\n", builtImage.c_str(),
                   options.flashGiven ? "nothing in the flash is the linked firmware"
                                      : "the linked firmware runs, the flash reads erased");
    }
    // Only a file the user names keeps what is programmed into the flash.
    if (options.flashGiven && !simapp::UseFlashFile(board, options.flashFile, &error)) {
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
  PtyLink ptyLink;
  if (!options.ptyLink.empty()) {
    std::string error;
    if (bridge.path().empty()) {
      std::fprintf(stderr,
                   "board-sim: --pty-link needs the serial console on a pseudo-terminal (real time, "
                   "no --serial-stdio)\n");
      return 2;
    }
    if (!ptyLink.make(options.ptyLink, bridge.path(), &error)) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(outFile, "serial console linked as %s\n", options.ptyLink.c_str());
  }
  if (bridged) bridge.attach(board.terminal());
  // What the port sent is kept only as long as it is looked at (the
  // transcript, the quiet time at the end): memory stays bounded.
  board.terminal().setHistoryLimit(4096);
  ReportBoardEvents(board, options, outFile);
  // The port's lines: the transcript in virtual time (no bridge), the monitor.
  // Under the control socket the serial lines are its events, not a transcript.
  simapp::SerialMonitor monitor(
      board, outFile, !options.realTime && !options.serialStdio && options.control.empty() && options.web.empty());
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
      std::fprintf(outFile, "host I2C bus %d on %s (%s)\n", i2csock::kDefaultBus, path.c_str(),
                   installedBin.empty() ? "scripts/host-exec.sh" : "board-sim-host-exec");
    } else if (named) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    } else {
      std::fprintf(stderr, "board-sim: the host I2C bus is not offered on a socket: %s\n", error.c_str());
    }
  }
  RealTimeRunner pacer(board, bridged ? &bridge : nullptr, i2cSocket);
  if (options.realTime) {
    board.host().setRunner(
        [&pacer](const std::function<bool()>& done, sim::Nanos timeout) { return pacer.runUntil(done, timeout); });
  }
  simapp::ConsoleContext ctx{board, out,
                             [&](sim::Nanos d) {
                               if (options.realTime) pacer.run(d);
                               else RunFeedingSerialInput(board, bridged ? &bridge : nullptr, d);
                             },
                             ""};
  ctx.err = &std::cerr;
  std::unique_ptr<simapp::ControlServer> control;
  std::unique_ptr<simapp::WebServer> web;
  if (!options.control.empty() || !options.web.empty()) {
    control = std::make_unique<simapp::ControlServer>(board, options.realTime);
  }
  if (!options.control.empty()) {
    std::string error;
    if (!control->listen(options.control, &error)) {
      std::fprintf(stderr, "board-sim: --control: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(outFile, "control socket on %s (protocol %d)\n", options.control.c_str(),
                 simapp::ControlServer::kProtocol);
    std::fflush(outFile);
  }
  if (!options.web.empty()) {
    web = std::make_unique<simapp::WebServer>(*control);
    std::string error;
    if (!web->listen(options.web, &error)) {
      std::fprintf(stderr, "board-sim: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(outFile, "front panel on %s\n", web->url().c_str());
    std::fflush(outFile);
  }
  board.powerOn();
  pacer.reanchor();
  if (control) {
    RunControlSocket(options, board, pacer, bridged ? &bridge : nullptr, *control, web.get());
    web.reset();  // its connections are clients of the control server
    control.reset();
    return ChipImageFaulted(board) ? 3 : (simapp::StateSaveFailed() ? 1 : 0);
  }

  const bool fromScript = !options.script.empty();
  const bool controlFromStdin = !fromScript && !options.serialStdio;
  const bool interactive = controlFromStdin && isatty(STDIN_FILENO);
  // A script or piped input stops at the first command that fails (exit
  // status 1) unless --keep-going; typed commands go on.
  bool stopped = false, failedCommands = false, inputFailed = false;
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
  auto droppedLine = [&] {
    ++lineNumber;
    out << "console: a line longer than " << simapp::ControlInput::kLongestLine << " characters is ignored\n";
    out.flush();
  };
  if (options.statusLine && !(interactive && isatty(STDOUT_FILENO))) {
    std::fprintf(stderr, "board-sim: --status-line needs the console on a terminal; left out\n");
    options.statusLine = false;
  }

  if (fromScript) {
    simapp::ControlInput script(scriptFd, options.script);
    auto run = [&](const std::string& line) {
      if (simapp::TerminationRequested()) return true;  // SIGTERM or SIGHUP: no further line
      if (options.realTime) pacer.catchUp();
      return runLine(line);
    };
    bool quit = false, ended = false;
    while (!quit && !ended && !simapp::TerminationRequested())
      quit = simapp::ReadAndRunLines(script, run, droppedLine, &ended, &inputFailed);
    if (!quit && options.serialStdio && options.realTime) ServeSerialUntilInputEnds(pacer, bridge);
  } else if (options.serialStdio) {  // real time, no script: the serial console only
    ServeSerialUntilInputEnds(pacer, bridge);
  } else if (interactive) {
    std::unique_ptr<simapp::StatusLine> statusLine;
    if (options.statusLine) statusLine = std::make_unique<simapp::StatusLine>(board);
    RunEditedConsole(options, bridged, pacer, bridge, statusLine.get(), runLine);
  } else {
    RunControlConsole(options, bridged, interactive, pacer, bridge, out, runLine, droppedLine, &inputFailed);
  }
  if (chipFaulted || ChipImageFaulted(board)) return 3;
  // A state file that could not be saved (reported when it happened).
  // With --keep-going a failed command still shows in the exit status.
  if (failedCommands && !stopped) std::fprintf(stderr, "board-sim: a command failed (--keep-going went on)\n");
  return simapp::StateSaveFailed() || failedCommands || inputFailed ? 1 : 0;
}
