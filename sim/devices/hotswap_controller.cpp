/*
 * A register file behind a pointer that moves on by itself: the first byte of a write sets the
 * pointer, and later bytes and reads use it and advance it. The pointer outlives the transaction,
 * so a one-byte write followed by a read returns that register. A reset request is just noted
 * while bytes arrive; the STOP counts it and schedules the power cycle.
 */
#include "hotswap_controller.h"

#include "board.h"

namespace sim {

HotSwapController::HotSwapController(Scheduler& scheduler) : PinBusPart("hot-swap controller 0x88"), sched_(scheduler) {
  // Identification and limit registers read back something recognisable in
  // the firmware's register table; the rest start at 0.
  regs_[0x00] = 0x1A;
  regs_[0x01] = 0x44;
  regs_[0x10] = 0x05;
  regs_[0x11] = 0x40;
}

bool HotSwapController::onAddress(bool read, bool repeatedStart) {
  expectPointer_ = !read;
  return true;
}

bool HotSwapController::onWrite(uint8_t byte) {
  if (expectPointer_) {
    expectPointer_ = false;
    if (byte >= kRegisterCount) return false;  // no such register
    pointer_ = byte;
    return true;
  }
  if (pointer_ >= kRegisterCount) return false;
  // The reset register stores nothing and the status register ignores bus writes, yet both
  // acknowledge the byte and the pointer moves on.
  if (pointer_ == kResetRegister) {
    if (byte == kResetRequest) resetRequested_ = true;
  } else if (pointer_ != kStatusRegister) {
    regs_[pointer_] = byte;
  }
  pointer_ = static_cast<uint8_t>(pointer_ + 1u);
  return true;
}

uint8_t HotSwapController::onRead() {
  // Past 0x4F reg() gives 0 while the pointer keeps counting.
  const uint8_t value = reg(pointer_);
  pointer_ = static_cast<uint8_t>(pointer_ + 1u);
  return value;
}

void HotSwapController::onStop() {
  if (!resetRequested_) return;
  resetRequested_ = false;
  ++resetRequests_;
  if (onPowerCycle) sched_.after(kResetDelay, [this] { onPowerCycle(kPowerOffTime); });
}

std::string HotSwapController::dump() const {
  return ByteTable([this](int i) { return regs_[i]; }, kRegisterCount);
}

bool HotSwapController::setRegisters(uint8_t address, const std::vector<uint8_t>& bytes) {
  // Goes through setReg(), not onWrite(): the status register can be set this way, and 0x80 at
  // 0x1D requests no reset.
  return SetBytes(address, bytes, kRegisterCount, [this](uint8_t a, uint8_t v) { setReg(a, v); });
}

namespace {
// Its reset request power-cycles the board.
const PartType kHotSwapType("hot-swap-controller", [](const PartSite& site) {
  auto part = std::make_unique<HotSwapController>(site.scheduler);
  Board& board = site.board;
  part->onPowerCycle = [&board](Nanos offTime) { board.powerCycleFromDevice(offTime); };
  part->connect(*site.attach(*part, part->name()));
  return part;
});
}  // namespace

}  // namespace sim
