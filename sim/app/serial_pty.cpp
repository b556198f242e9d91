#include "serial_pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/serial_terminal.h"

namespace simapp {

SerialBridge::~SerialBridge() {
  // The caller's terminal or pipe shares these flags: leave it blocking as found.
  if (restoreFlagsFd_ >= 0) fcntl(restoreFlagsFd_, F_SETFL, savedFlags_);
  if (ownsFds_) {
    if (inputFd_ >= 0) close(inputFd_);
    if (slaveFd_ >= 0) close(slaveFd_);
  }
}

bool SerialBridge::openPty(std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  const char* name = ptsname(master);
  if (name == nullptr) {
    *error = "cannot name the pseudo-terminal";
    close(master);
    return false;
  }
  path_ = name;
  // Raw line on the device side until a client sets its own mode: no echo
  // of what the board sends back into the board, no line editing.
  slaveFd_ = open(name, O_RDWR | O_NOCTTY);
  if (slaveFd_ >= 0) {
    termios mode{};
    if (tcgetattr(slaveFd_, &mode) == 0) {
      cfmakeraw(&mode);
      cfsetispeed(&mode, B38400);
      cfsetospeed(&mode, B38400);
      clientBaud_ = 38400;
      mode.c_cflag |= PARENB | PARODD | CS8;
      tcsetattr(slaveFd_, TCSANOW, &mode);
    }
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  inputFd_ = master;
  outputFd_ = master;
  ownsFds_ = true;
  return true;
}

void SerialBridge::useStdio() {
  savedFlags_ = fcntl(STDIN_FILENO, F_GETFL);
  if (savedFlags_ >= 0) restoreFlagsFd_ = STDIN_FILENO;
  useDescriptors(STDIN_FILENO, STDOUT_FILENO);
  path_ = "standard input/output";
}

void SerialBridge::useDescriptors(int input, int output) {
  inputFd_ = input;
  outputFd_ = output;
  fcntl(inputFd_, F_SETFL, fcntl(inputFd_, F_GETFL) | O_NONBLOCK);
}

size_t SerialBridge::backlog() const {
  return terminal_ == nullptr ? 0 : static_cast<size_t>(terminal_->charactersQueued() - terminal_->charactersSent());
}

int SerialBridge::inputFd() const { return backlog() >= kBacklog ? -1 : inputFd_; }

void SerialBridge::attach(sim::SerialTerminal& terminal) {
  terminal_ = &terminal;
  terminal.onByte = [this](uint8_t byte) {
    if (outputFd_ < 0) return;
    // A pty nobody reads fills up: bytes beyond its buffer are dropped, as
    // on a serial line without a listener.
    ssize_t written;
    do {
      written = write(outputFd_, &byte, 1);
    } while (written < 0 && errno == EINTR);
  };
}

namespace {
unsigned BaudOf(speed_t speed) {
  switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}
}  // namespace

void SerialBridge::followClientBaud() {
  // Like a USB serial adapter, the line runs at the rate the client set on
  // its side. A pseudo-terminal keeps the rate but not the parity setting
  // (this kernel refuses it), so data bits, parity and stop bits stay as
  // the console's serial-mode set them.
  termios mode{};
  if (!ownsFds_ || tcgetattr(inputFd_, &mode) != 0) return;
  const unsigned baud = BaudOf(cfgetospeed(&mode));
  if (baud == 0 || baud == clientBaud_) return;
  clientBaud_ = baud;
  sim::SerialFormat f = terminal_->format();
  f.bitNs = 1e9 / baud;
  terminal_->setFormat(f);
}

void SerialBridge::pump() {
  if (inputFd_ < 0 || inputClosed_ || terminal_ == nullptr) return;
  followClientBaud();
  char buffer[kBacklog];
  while (backlog() < kBacklog) {
    const ssize_t n = read(inputFd_, buffer, kBacklog - backlog());
    if (n > 0) {
      terminal_->type(std::string(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) {
      if (ownsFds_) return;  // a pty without a client: it may come back
      inputClosed_ = true;   // end of input
      return;
    }
    if (errno == EINTR) continue;
    // EAGAIN: nothing more now; EIO on a pty: no client at the moment.
    return;
  }
}

}  // namespace simapp
