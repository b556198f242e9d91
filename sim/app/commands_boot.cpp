// Console commands for the board's supply and programming path: the hot-swap
// controller's boot information and faults, the chip's flash, and the
// serial adapter's line format (a flash programmer talks to the chip's
// bootloader at its own baud rate with even parity).
#include "commands_boot.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bus/i2c_pin_interface.h"
#include "commands_store.h"
#include "console.h"
#include "devices/hotswap_controller.h"
#include "devices/serial_terminal.h"
#include "mcu/flash_memory.h"
#include "mcu/usart.h"
#include "state_file.h"

namespace simapp {

namespace {

// The flash state file in use (its target), empty without one.
std::string& FlashFileInUse() {
  static std::string path;
  return path;
}

bool ParseByte(const std::string& text, uint8_t* value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v > 0xFFu) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

bool HotSwapCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::HotSwapController& hs = ctx.board.hotSwap();
  char text[128];
  if (args.size() == 2 && args[0] == "boot-info") {
    uint8_t value = 0;
    if (!ParseByte(args[1], &value)) return false;
    hs.setStatus(value);
    std::snprintf(text, sizeof text, "hotswap: register 0x1E = 0x%02X\n", value);
    ctx.out << text;
    return true;
  }
  if (args.size() == 1 && (args[0] == "absent" || args[0] == "present")) {
    ctx.board.hotSwapPins().setPresent(args[0] == "present");
    ctx.out << "hotswap: " << (ctx.board.hotSwapPins().present() ? "present" : "absent (no acknowledge)") << "\n";
    return true;
  }
  if ((args.size() == 1 || args.size() == 2) && args[0] == "no-ack") {
    int count = 1;
    if (args.size() == 2) {
      char* end = nullptr;
      const long n = std::strtol(args[1].c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > 1000000) return false;
      count = static_cast<int>(n);
    }
    ctx.board.hotSwapPins().failAckAt(0, count);
    ctx.out << "hotswap: the next " << count << " transaction" << (count == 1 ? "" : "s") << " get no acknowledge\n";
    return true;
  }
  if (args.empty()) {
    std::snprintf(text, sizeof text, "hotswap: %s, 0x1E = 0x%02X, 0x20 = 0x%02X, 0x31 = 0x%02X, %d reset request%s\n",
                  ctx.board.hotSwapPins().present() ? "present" : "absent", hs.reg(0x1E), hs.reg(0x20), hs.reg(0x31),
                  hs.resetRequests(), hs.resetRequests() == 1 ? "" : "s");
    ctx.out << text;
    return true;
  }
  return false;
}

bool ParseMode(const std::string& mode, sim::SerialFormat* f) {
  if (mode.size() != 3 || mode[0] < '7' || mode[0] > '9' || (mode[2] != '1' && mode[2] != '2')) return false;
  f->dataBits = mode[0] - '0';
  switch (mode[1]) {
    case 'n':
    case 'N': f->parity = sim::SerialParity::None; break;
    case 'e':
    case 'E': f->parity = sim::SerialParity::Even; break;
    case 'o':
    case 'O': f->parity = sim::SerialParity::Odd; break;
    default: return false;
  }
  f->stopBits = mode[2] - '0';
  return true;
}

std::string Describe(const sim::SerialFormat& f) {
  char text[64];
  const char parity = f.parity == sim::SerialParity::None ? 'N' : (f.parity == sim::SerialParity::Even ? 'E' : 'O');
  std::snprintf(text, sizeof text, "%.0f Bd %d%c%d", f.bitNs > 0 ? 1e9 / f.bitNs : 0.0, f.dataBits, parity, f.stopBits);
  return text;
}

// Whether the serial adapter takes its data bits, parity and stop bits from
// the chip's USART (set to 8O1 by the firmware, 8E1 by the bootloader) each
// time the USART is enabled. A pseudo-terminal carries no parity, so its
// client cannot set it; `serial-mode` with a format sets a deliberate one.
bool& AdapterFollowsChip() {
  static bool follows = true;
  return follows;
}

void TakeChipFrameFormat(sim::Board& board) {
  sim::Usart& usart = board.chip().usart1();
  if (!AdapterFollowsChip() || !usart.enabled()) return;
  const sim::SerialFormat chip = usart.format();
  sim::SerialFormat f = board.terminal().format();  // the baud rate stays the client's
  f.dataBits = chip.dataBits;
  f.parity = chip.parity;
  f.stopBits = chip.stopBits;
  board.terminal().setFormat(f);
}

bool SerialModeCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::SerialTerminal& terminal = ctx.board.terminal();
  if (args.size() == 1 && args[0] == "follow") {
    AdapterFollowsChip() = true;
    TakeChipFrameFormat(ctx.board);
    ctx.out << "serial-mode: " << Describe(terminal.format()) << ", following the chip\n";
    return true;
  }
  if (args.empty()) {
    ctx.out << "serial-mode: " << Describe(terminal.format()) << (AdapterFollowsChip() ? ", following the chip" : "")
            << "\n";
    return true;
  }
  sim::SerialFormat f = terminal.format();
  bool formatGiven = false;
  for (const auto& a : args) {
    char* end = nullptr;
    const unsigned long baud = std::strtoul(a.c_str(), &end, 10);
    if (!a.empty() && *end == '\0') {
      if (baud < 300 || baud > 1000000) return false;
      f.bitNs = 1e9 / static_cast<double>(baud);
    } else if (!ParseMode(a, &f)) {
      return false;
    } else {
      formatGiven = true;
    }
  }
  if (args.size() > 2) return false;
  if (formatGiven) AdapterFollowsChip() = false;
  terminal.setFormat(f);
  ctx.out << "serial-mode: " << Describe(f) << "\n";
  return true;
}

bool FlashCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::FlashMemory& flash = ctx.board.flash();
  if (args.empty()) {
    const char* what =
        flash.blank() ? "erased" : (flash.holdsBuiltImage() ? "holds the built image" : "holds another image");
    char protection[16];
    std::snprintf(protection, sizeof protection, "0x%04X", flash.writeProtection());
    // The file's name as long as it is: the reply is built whole, not in a fixed buffer.
    ctx.out << "flash: 64 KB, " << what << "; readout protection " << (flash.readoutProtected() ? "on" : "off")
            << ", write protection " << protection << (FlashFileInUse().empty() ? "" : ", file ") << FlashFileInUse()
            << "\n";
    return true;
  }
  if (args.size() == 2 && args[0] == "load") {
    std::vector<uint8_t> image;
    std::string error;
    if (!sim::FlashMemory::readFile(args[1], &image, &error)) {
      ctx.error() << "flash: " << error << "\n";
      return true;
    }
    // An empty file is no image: the flash is not erased for it.
    if (image.empty()) {
      ctx.error() << "flash: " << args[1] << " is empty: no image to load\n";
      return true;
    }
    flash.loadImage(image);
    ctx.out << "flash: " << image.size() << " bytes from " << args[1] << ", the rest erased\n";
    return true;
  }
  if (args.size() == 1 && args[0] == "built") {
    flash.loadImage(flash.builtImage());
    ctx.out << "flash: the built image (" << flash.builtImage().size() << " bytes), the rest erased\n";
    return true;
  }
  return false;
}

bool Boot0Command(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "high" || args[0] == "low")) ctx.board.setBoot0(args[0] == "high");
  else if (!args.empty()) return false;
  ctx.out << "boot0: "
          << (ctx.board.boot0() ? "high, a reset starts the system bootloader"
                                : "low, a reset starts the code in flash")
          << "\n";
  return true;
}

bool NowCommand(ConsoleContext& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return false;
  char text[48];
  std::snprintf(text, sizeof text, "[%.3f] now\n", static_cast<double>(ctx.board.now()) / 1e9);
  ctx.out << text;
  return true;
}

const ConsoleCommandRegistration kNow("now", "now", "prints the board time (for timing a session)", NowCommand);
const ConsoleCommandRegistration kHotSwap("hotswap", "hotswap [boot-info BYTE|absent|present|no-ack [N]]",
                                          "the hot-swap controller: state, boot-information bits of 0x1E, faults",
                                          HotSwapCommand);
const ConsoleCommandRegistration kSerialMode("serial-mode", "serial-mode [BAUD] [8N1|8E1|8O1|...|follow]",
                                             "line format of the serial adapter: by default the chip's (the "
                                             "pseudo-terminal's client sets the baud rate itself)",
                                             SerialModeCommand);
const ConsoleCommandRegistration kBoot0("boot0", "boot0 [high|low]",
                                        "the chip's BOOT0 pin: high, the next reset (power-cycle) starts the system "
                                        "bootloader",
                                        Boot0Command);
const ConsoleCommandRegistration kFlash("flash", "flash [load FILE|built]",
                                        "the chip's 64 KB flash: state, an image from the start, the built image",
                                        FlashCommand);

}  // namespace

void FollowChipFrameFormat(sim::Board& board) {
  board.chip().usart1().onEnabled = [&board] { TakeChipFrameFormat(board); };
}

bool UseFlashFile(sim::Board& board, const std::string& path, std::string* error) {
  auto file = std::make_shared<StateFile>("flash image", sim::FlashMemory::kSize, "--flash");
  sim::FlashMemory& flash = board.flash();
  std::vector<uint8_t> stored;
  if (!file->open(path, std::vector<uint8_t>(flash.contents().begin(), flash.contents().end()), &stored, error))
    return false;
  if (!stored.empty()) flash.loadImage(stored);  // before the callback: no save of what was just read
  FlashFileInUse() = file->target();
  auto lastReason = std::make_shared<std::string>();
  flash.onContentsChanged = [file, lastReason](const sim::FlashMemory::Image& image) {
    SaveStateOrReport(*file, std::vector<uint8_t>(image.begin(), image.end()), lastReason.get());
  };
  return true;
}

}  // namespace simapp
