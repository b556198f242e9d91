// Host I2C transactions against the register window on a simulated board:
// writes, offset reads (also of 144, which issues a key, and 251, which
// refreshes the watchdog state), transfers of several messages with
// repeated STARTs, transfers the host cuts inside a byte, unlock attempts
// with the right and a wrong key, and pauses. After each input the window's
// invariants must hold: the identification block (read-only for the host)
// reads as at start, the protected kernel time-out at 160 changed only if
// the input unlocked the window, the watchdog never reset the supervisor,
// and the window still answers.
#include <string>
#include <vector>

#include "core/BusSequence.h"
#include "devices/host_processor.h"
#include "devices/host_window_client.h"
#include "firmware/hostif/I2CRegisterMap.h"
#include "fuzz_board.h"
#include "hostif/I2C.h"

namespace {

std::vector<uint8_t> ReadOrFind(sim::HostWindowClient& window, uint8_t offset, size_t length, const char* what) {
  sim::Board& board = fuzzboard::TheBoard();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int restarts = board.restartCount();
    const sim::HostProcessor::Result r = window.read(offset, length);
    if (r.ok() && r.data.size() == length) return r.data;
    // A restart the input asked for (power-cycle register) may come late:
    // read again once the board is up.
    if (board.restartCount() == restarts) break;
    fuzzboard::WaitUntilHostBusFree();
  }
  fuzzboard::Finding(std::string("the window does not answer ") + what);
}

sim::HostProcessor::Message MessageFrom(fuzzboard::Bytes& in) {
  sim::HostProcessor::Message m;
  const uint8_t kind = in.next();
  m.address7 = (kind & 0x80) ? static_cast<uint8_t>(in.next() & 0x7F) : kHostSlaveAddress7;
  m.read = (kind & 1) != 0;
  static constexpr size_t kLengths[] = {1, 2, 4, 16, 27, 144, 251, 256};
  if (m.read) {
    m.length = (kind & 2) ? kLengths[in.next() % 8] : in.next() % 8;
  } else {
    const size_t n = 1 + in.next() % 8;
    for (size_t i = 0; i < n; ++i) m.data.push_back(in.next());
  }
  return m;
}

}  // namespace

namespace {
void Transact(const uint8_t* data, size_t size) {
  sim::Board& board = fuzzboard::TheBoard();
  fuzzboard::WaitUntilHostBusFree();
  sim::HostWindowClient window(board.host());
  const std::vector<uint8_t> idBlock = ReadOrFind(window, StaticIdBlock, kStaticIdBlockLength, "at start");
  const uint8_t kernelTimeOut = ReadOrFind(window, RegKernelTimeOut, 1, "at start")[0];
  const int watchdogBefore = fuzzboard::WatchdogResets();
  bool unlocked = false;

  fuzzboard::Bytes in{data, size};
  for (int op = 0; op < 24 && in.more(); ++op) {
    const uint8_t code = in.next();
    switch (code % 7) {
      case 0: {  // one write: offset and data
        std::vector<uint8_t> bytes;
        const uint8_t offset = in.next();
        for (int n = in.next() % 6; n > 0; --n) bytes.push_back(in.next());
        window.write(offset, bytes);
        break;
      }
      case 1: {  // offset and read, the lengths that matter first
        static constexpr uint8_t kOffsets[] = {RegSecureKey, RegWatchdogState, 0, RegKernelTimeOut};
        const uint8_t offset = (code & 0x10) ? in.next() : kOffsets[(code >> 5) & 3];
        static constexpr size_t kLengths[] = {1, 4, 5, 8, 16, 27, 144, 251};
        window.read(offset, kLengths[in.next() % 8]);
        break;
      }
      case 2: {  // several messages, repeated STARTs between them
        std::vector<sim::HostProcessor::Message> messages;
        for (int n = 1 + in.next() % 4; n > 0; --n) messages.push_back(MessageFrom(in));
        board.host().transfer(messages);
        break;
      }
      case 3: {  // a transfer the host cuts inside a byte (START or STOP)
        std::vector<sim::HostProcessor::Message> messages{MessageFrom(in)};
        const uint8_t cut = in.next();
        messages[0].cutAtByte = cut % 5;
        messages[0].cutBits = 1 + (cut >> 3) % 7;
        messages[0].cutRestart = (cut & 0x80) != 0;
        if (messages[0].cutRestart) messages.push_back(MessageFrom(in));
        board.host().transfer(messages);
        break;
      }
      case 4: {  // the handshake with the key just issued
        uint32_t key = 0;
        if (window.readKey(&key) && window.answerKey(key).ok()) unlocked = true;
        break;
      }
      case 5: {  // a wrong key, or the answer's bytes one by one
        uint32_t key = 0;
        window.readKey(&key);
        const uint32_t wrong = key ^ (1u + in.next());
        if (code & 0x80) {
          for (int i = 0; i < 4; ++i)
            window.write(RegSecureKeyAnswer + i, {static_cast<uint8_t>(wrong >> (24 - 8 * i))});
        } else {
          window.answerKey(wrong);
        }
        break;
      }
      case 6: {  // time passes: up to 155 ms, or across a key's life of 2 s
        const uint8_t n = in.next();
        board.runFor((n & 0x80) ? 1900 * sim::kMilli + (n % 8) * 50 * sim::kMilli : (n % 32) * 5 * sim::kMilli);
        break;
      }
    }
  }
  if (fuzzboard::WatchdogResets() != watchdogBefore) fuzzboard::Finding("the watchdog reset the supervisor");
  // A write to the power-cycle or reboot registers may restart the board,
  // and the service command's re-initialisation clears the window and
  // writes it again inside one bus sequence of some 30 ms: let it settle,
  // then check the window.
  // The main loop takes a request the input raised (the trigger bits) only
  // once the slave is done with the host's transfer, which after a transfer
  // the host cut can be some 25 ms.
  board.runFor(20 * sim::kMilli);
  if (!fuzzboard::RunUntilLooking([] { return IsTrigger() == 0; }, 5 * sim::kSecond))
    fuzzboard::Finding("a request in the window is not taken within 5 s");
  if (!fuzzboard::RunUntilLooking([] { return !BusSequenceActive(); }, 5 * sim::kSecond))
    fuzzboard::Finding("a bus sequence does not end within 5 s");
  fuzzboard::WaitUntilHostBusFree();
  if (ReadOrFind(window, StaticIdBlock, kStaticIdBlockLength, "after the input") != idBlock)
    fuzzboard::Finding("the identification block changed");
  if (!unlocked && ReadOrFind(window, RegKernelTimeOut, 1, "after the input")[0] != kernelTimeOut)
    fuzzboard::Finding("the protected kernel time-out changed without an unlock");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return -1;
  return fuzzboard::OnStartedBoard(data, size, Transact);
}
