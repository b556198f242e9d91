#include "bootloader.h"

#include "chip.h"
#include "flash_memory.h"
#include "system_memory.h"

namespace sim {

namespace {
// Registers the bootloader uses (chip addresses).
constexpr uint32_t kRccAhbenr = 0x40021014u, kRccApb2enr = 0x40021018u, kRccApb2rstr = 0x4002100Cu,
                   kRccAhbrstr = 0x40021028u;
constexpr uint32_t kGpioaModer = 0x48000000u, kGpioaPupdr = 0x4800000Cu, kGpioaAfrh = 0x48000024u;
constexpr uint32_t kUsartCr1 = 0x40013800u, kUsartCr2 = 0x40013804u, kUsartBrr = 0x4001380Cu, kUsartRqr = 0x40013818u,
                   kUsartIsr = 0x4001381Cu, kUsartIcr = 0x40013820u, kUsartRdr = 0x40013824u, kUsartTdr = 0x40013828u;
constexpr uint32_t kSysTickCtrl = 0xE000E010u, kSysTickLoad = 0xE000E014u, kSysTickVal = 0xE000E018u;
constexpr uint32_t kNvicIser = 0xE000E100u, kNvicIcer = 0xE000E180u, kNvicIcpr = 0xE000E280u;
constexpr uint32_t kScbIcsr = 0xE000ED04u, kScbAircr = 0xE000ED0Cu;
constexpr uint32_t kIwdgKr = 0x40003000u, kIwdgPr = 0x40003004u;

constexpr uint32_t kAhbGpioa = 1u << 17, kApb2Usart1 = 1u << 14, kApb2Syscfg = 1u << 0;
constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kRxneie = 1u << 5, kTxeie = 1u << 7;
constexpr uint32_t kPce = 1u << 10, kM = 1u << 12;
constexpr uint32_t kAbren = 1u << 20;  // ABRMODE 00: the start bit is measured
constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kNf = 1u << 2, kOre = 1u << 3, kRxne = 1u << 5, kTxe = 1u << 7,
                   kAbre = 1u << 14;
constexpr uint32_t kAbrrq = 1u << 0, kRxfrq = 1u << 3;
constexpr uint32_t kUsart1Irq = 27;
constexpr uint32_t kPendStSet = 1u << 26, kPendStClr = 1u << 25;

// Flash times of the datasheet (typical).
constexpr uint64_t kHalfWordProgramNs = 53500;
constexpr uint64_t kPageEraseNs = 30 * 1000000ull;
constexpr uint64_t kMassEraseNs = 30 * 1000000ull;

constexpr uint8_t kCommands[] = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92};

uint8_t Xor(const std::vector<uint8_t>& bytes) {
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}
}  // namespace

SystemBootloader::SystemBootloader(Chip& chip) : chip_(chip), flash_(chip.flashMemory()) {}

uint32_t SystemBootloader::rd(uint32_t address) { return chip_.busRead(address); }
void SystemBootloader::wr(uint32_t address, uint32_t value) { chip_.busWrite(address, value); }

void SystemBootloader::setUp() {
  // The bootloader serves USART1 and SysTick from WFI with interrupts
  // masked: entered from a reset (BOOT0 high) PRIMASK is clear, and a taken
  // interrupt would run the firmware's handler, which never started.
  chip_.setPrimask(true);
  // Nothing of the firmware's interrupt set-up may wake the core.
  wr(kNvicIcer, 0xFFFFFFFFu);
  wr(kNvicIcpr, 0xFFFFFFFFu);
  // A watchdog the firmware started cannot be stopped: longest period, refreshed on every wake.
  wr(kIwdgKr, 0x5555u);
  wr(kIwdgPr, 6u);
  wr(kIwdgKr, 0xAAAAu);
  // One wake per second from SysTick (HCLK/8 = 1 MHz at 8 MHz), masked like USART1.
  wr(kSysTickLoad, 1000000u - 1u);
  wr(kSysTickVal, 0u);
  wr(kSysTickCtrl, 0x3u);
  // USART1 on PA9 (TX) and PA10 (RX, pulled up), alternate function 1.
  wr(kRccAhbenr, rd(kRccAhbenr) | kAhbGpioa);
  wr(kRccApb2enr, rd(kRccApb2enr) | kApb2Usart1 | kApb2Syscfg);
  wr(kGpioaModer, (rd(kGpioaModer) & ~(0xFu << 18)) | (0xAu << 18));
  wr(kGpioaPupdr, (rd(kGpioaPupdr) & ~(3u << 20)) | (1u << 20));
  wr(kGpioaAfrh, (rd(kGpioaAfrh) & ~0xFF0u) | 0x110u);
  // 8 data bits + even parity (a 9-bit word), baud rate measured on the first byte.
  wr(kUsartCr1, 0u);
  wr(kUsartBrr, 833u);  // 9600 Bd until the measurement replaces it
  wr(kUsartCr2, kAbren);
  wr(kUsartCr1, kM | kPce | kTe | kRe | kRxneie | kUe);
  wr(kNvicIser, 1u << kUsart1Irq);
}

void SystemBootloader::sleepUntil(uint32_t isrFlags) {
  for (;;) {
    wr(kNvicIcpr, 1u << kUsart1Irq);  // cleared before the look, so a flag after it wakes the core
    if ((rd(kUsartIsr) & isrFlags) != 0u) return;
    if ((rd(kScbIcsr) & kPendStSet) != 0u) wr(kScbIcsr, kPendStClr);
    wr(kIwdgKr, 0xAAAAu);
    chip_.waitForInterrupt();
  }
}

uint8_t SystemBootloader::receive() {
  sleepUntil(kRxne);
  const uint32_t isr = rd(kUsartIsr);
  const uint8_t byte = static_cast<uint8_t>(rd(kUsartRdr) & 0xFFu);
  if ((isr & (kPe | kFe | kNf | kOre)) != 0u) {
    rxError_ = true;
    wr(kUsartIcr, kPe | kFe | kNf | kOre);
  }
  wr(kIwdgKr, 0xAAAAu);
  return byte;
}

void SystemBootloader::send(uint8_t byte) {
  wr(kUsartCr1, rd(kUsartCr1) | kTxeie);
  sleepUntil(kTxe);
  wr(kUsartCr1, rd(kUsartCr1) & ~kTxeie);
  wr(kUsartTdr, byte);
}

void SystemBootloader::nack() {
  ++nacks_;
  send(kNack);
}

void SystemBootloader::waitNs(uint64_t ns) {
  const uint64_t cycles = ns * chip_.hclkHz() / 1000000000ull;
  chip_.spendCycles(static_cast<uint32_t>(cycles));
}

void SystemBootloader::systemReset() {
  // Wait for the last byte to leave, then reset so the option bytes load.
  sleepUntil(1u << 6);  // TC
  wr(kScbAircr, 0x05FA0004u);
  for (;;) chip_.waitForInterrupt();
}

bool SystemBootloader::receiveAddress(uint32_t* address) {
  std::vector<uint8_t> bytes(4);
  for (auto& b : bytes) b = receive();
  const uint8_t checksum = receive();
  *address = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
             static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  return Xor(bytes) == checksum && !rxError_;
}

bool SystemBootloader::readable(uint32_t address, uint32_t length) const {
  if (flash_.contains(address, length)) return true;
  return address >= SystemMemory::kBase && length <= SystemMemory::kMappedSize &&
         address - SystemMemory::kBase <= SystemMemory::kMappedSize - length;
}

uint32_t SystemBootloader::run() {
  setUp();
  // Synchronisation: the first byte sets the baud rate; only a clean 0x7F counts.
  for (;;) {
    rxError_ = false;
    const uint8_t byte = receive();
    const uint32_t isr = rd(kUsartIsr);
    if (byte == kSync && !rxError_ && (isr & kAbre) == 0u) break;
    wr(kUsartRqr, kAbrrq | kRxfrq);  // measure again on the next byte
  }
  ack();

  for (;;) {
    rxError_ = false;
    const uint8_t command = receive();
    const uint8_t complement = receive();
    bool known = false;
    for (uint8_t c : kCommands) known |= c == command;
    if (rxError_ || static_cast<uint8_t>(command ^ complement) != 0xFFu || !known) {
      nack();
      continue;
    }
    uint32_t entry = 0;
    switch (command) {
      case 0x00: get(); break;
      case 0x01: getVersion(); break;
      case 0x02: getId(); break;
      case 0x11: readMemory(); break;
      case 0x21:
        if (go(&entry)) return entry;
        break;
      case 0x31: writeMemory(); break;
      case 0x44: extendedErase(); break;
      case 0x63: writeProtect(); break;
      case 0x73: writeUnprotect(); break;
      case 0x82: readoutProtect(); break;
      case 0x92: readoutUnprotect(); break;
      default: nack(); break;
    }
  }
}

void SystemBootloader::get() {
  ack();
  send(static_cast<uint8_t>(sizeof kCommands));  // bytes to follow - 1: the version and the commands
  send(kProtocolVersion);
  for (uint8_t c : kCommands) send(c);
  ack();
}

void SystemBootloader::getVersion() {
  ack();
  send(kProtocolVersion);
  send(0x00);
  send(0x00);
  ack();
}

void SystemBootloader::getId() {
  ack();
  send(0x01);
  send(static_cast<uint8_t>(kProductId >> 8));
  send(static_cast<uint8_t>(kProductId));
  ack();
}

void SystemBootloader::readMemory() {
  if (flash_.readoutProtected()) return nack();
  ack();
  uint32_t address = 0;
  if (!receiveAddress(&address) || !readable(address, 1)) return nack();
  ack();
  const uint8_t n = receive();
  const uint8_t check = receive();
  if (rxError_ || static_cast<uint8_t>(n ^ check) != 0xFFu || !readable(address, n + 1u)) return nack();
  ack();
  for (uint32_t i = 0; i <= n; ++i) {
    const uint32_t a = address + i;
    send(flash_.contains(a, 1) ? flash_.contents()[a - FlashMemory::kBase] : chip_.systemMemory().byteAt(a));
  }
}

uint32_t SystemBootloader::prepareGo(uint32_t address) {
  // The bootloader's peripherals back to their reset state before the jump.
  sleepUntil(1u << 6);  // TC: the ACK has left
  wr(kSysTickCtrl, 0u);
  wr(kNvicIcer, 0xFFFFFFFFu);
  wr(kNvicIcpr, 0xFFFFFFFFu);
  wr(kRccApb2rstr, kApb2Usart1);
  wr(kRccApb2rstr, 0u);
  wr(kRccAhbrstr, kAhbGpioa);
  wr(kRccAhbrstr, 0u);
  wr(kRccApb2enr, rd(kRccApb2enr) & ~kApb2Usart1);
  chip_.setPrimask(false);  // the code started gets the core as a reset leaves it
  // The code's vector table: its stack pointer, then its reset entry.
  chip_.setMsp(rd(address));
  return rd(address + 4u);
}

bool SystemBootloader::go(uint32_t* entry) {
  if (flash_.readoutProtected()) {
    nack();
    return false;
  }
  ack();
  uint32_t address = 0;
  if (!receiveAddress(&address) || !flash_.contains(address, 8)) {
    nack();
    return false;
  }
  ack();
  *entry = prepareGo(address);
  return true;
}

void SystemBootloader::writeMemory() {
  if (flash_.readoutProtected()) return nack();
  ack();
  uint32_t address = 0;
  if (!receiveAddress(&address) || !flash_.contains(address, 1) || (address & 3u) != 0u) return nack();
  ack();
  const uint8_t n = receive();
  std::vector<uint8_t> data(n + 1u);
  for (auto& b : data) b = receive();
  const uint8_t checksum = receive();
  if (rxError_ || static_cast<uint8_t>(Xor(data) ^ n) != checksum) return nack();
  if ((data.size() & 1u) != 0u) data.push_back(0xFF);  // the last half-word filled with erased bits
  if (!flash_.contains(address, static_cast<uint32_t>(data.size()))) return nack();
  const uint32_t first = (address - FlashMemory::kBase) / FlashMemory::kPageSize;
  const uint32_t last =
      (address - FlashMemory::kBase + static_cast<uint32_t>(data.size()) - 1u) / FlashMemory::kPageSize;
  for (uint32_t page = first; page <= last; ++page) {
    if (flash_.pageProtected(page)) return nack();
  }
  waitNs(kHalfWordProgramNs * (data.size() / 2));
  if (!flash_.program(address, data)) return nack();
  ack();
}

void SystemBootloader::extendedErase() {
  if (flash_.readoutProtected()) return nack();
  ack();
  const uint8_t hi = receive();
  const uint8_t lo = receive();
  const uint16_t n = static_cast<uint16_t>(hi << 8 | lo);
  if (n >= 0xFFF0u) {
    const uint8_t checksum = receive();
    if (rxError_ || static_cast<uint8_t>(hi ^ lo) != checksum || n < 0xFFFDu) return nack();
    // Mass erase (0xFFFF), or bank 1 (0xFFFE), which is the whole flash here; there is no bank 2.
    if (n == 0xFFFDu || flash_.writeProtection() != 0xFFFFu) return nack();
    waitNs(kMassEraseNs);
    flash_.eraseAll();
    return ack();
  }
  std::vector<uint8_t> bytes{hi, lo};
  std::vector<uint32_t> pages;
  for (uint32_t i = 0; i <= n; ++i) {
    const uint8_t a = receive();
    const uint8_t b = receive();
    bytes.push_back(a);
    bytes.push_back(b);
    pages.push_back(static_cast<uint32_t>(a) << 8 | b);
  }
  const uint8_t checksum = receive();
  if (rxError_ || Xor(bytes) != checksum) return nack();
  for (uint32_t page : pages) {
    if (page >= FlashMemory::kPageCount || flash_.pageProtected(page)) return nack();
  }
  for (uint32_t page : pages) {
    waitNs(kPageEraseNs);
    flash_.erasePage(page);
  }
  ack();
}

void SystemBootloader::writeProtect() {
  if (flash_.readoutProtected()) return nack();
  ack();
  const uint8_t n = receive();
  std::vector<uint8_t> sectors(n + 1u);
  for (auto& s : sectors) s = receive();
  const uint8_t checksum = receive();
  const uint32_t groups = FlashMemory::kSize / FlashMemory::kProtectGroupSize;
  bool valid = !rxError_ && static_cast<uint8_t>(Xor(sectors) ^ n) == checksum;
  for (uint8_t s : sectors) valid &= s < groups;
  if (!valid) return nack();
  uint16_t wrp = flash_.writeProtection();
  for (uint8_t s : sectors) wrp = static_cast<uint16_t>(wrp & ~(1u << s));
  flash_.setWriteProtection(wrp);
  ack();
  systemReset();
}

void SystemBootloader::writeUnprotect() {
  if (flash_.readoutProtected()) return nack();
  ack();
  flash_.setWriteProtection(0xFFFFu);
  ack();
  systemReset();
}

void SystemBootloader::readoutProtect() {
  if (flash_.readoutProtected()) return nack();
  ack();
  flash_.setReadoutProtected(true);
  ack();
  systemReset();
}

void SystemBootloader::readoutUnprotect() {
  ack();
  // Leaving readout protection erases the whole flash first.
  waitNs(kMassEraseNs);
  flash_.setWriteProtection(0xFFFFu);
  flash_.eraseAll();
  flash_.setReadoutProtected(false);
  ack();
  systemReset();
}

}  // namespace sim
