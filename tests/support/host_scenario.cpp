#include "host_scenario.h"

#include "hostif/I2C.h"
#include "supervision/HostReset.h"

namespace {
constexpr sim::Nanos kActionSettle = 60 * sim::kMilli;

uint8_t TriggerOf(uint8_t offset) {
  switch (offset) {
    case RegBootProgress: return TrigBootProgress;
    case RegRebootRequest: return TrigRebootRequest;
    case RegKernelTimeOut: return TrigKernelTimeOut;
    case RegStoreReset: return TrigStoreReset;
    case RegWatchdogControl: return TrigWatchdogControl;
    case RegPowerCycle: return TrigPowerCycle;
    case RegServiceCommand: return TrigServiceCommand;
    default: return 0;
  }
}
}  // namespace

void HostLife::waitTaken(uint8_t offset) {
  const uint8_t bit = TriggerOf(offset);
  if (bit == 0) return;
  board_.runUntil([bit] { return (EETriggerData & bit) == 0; }, 2 * sim::kSecond);
  // The bit is taken before its action: a settings write with its two store
  // writes, or a log entry, is over after this.
  board_.runFor(kActionSettle);
}

void HostLife::reportProgress(uint8_t value) {
  window_.write(RegBootProgress, {value});
  waitTaken(RegBootProgress);
}

int HostLife::writeUnlocked(uint8_t offset, uint8_t value) {
  markResets();
  window_.unlock();
  const int status = window_.host().write(kWindowAddress7, {offset, value}).status;
  waitTaken(offset);
  return status;
}

int32_t HostLife::kernelTimer() {
  const auto bytes = window_.read(251, 5);
  return static_cast<int32_t>(BigEndian32(bytes, 1));
}

namespace {
// No reset sequence of the supervisor under way: not its own, none waiting,
// and the main loop has come round since the last reaction to the host.
bool SupervisorSettled() { return HostResetBySupervisor == 0 && HostResetPending == 0 && HostResetLoopPassed == 1; }
}  // namespace

bool HostLife::waitRunning(sim::Nanos timeout) {
  return board_.runUntil([this] { return board_.hostReset().running() && SupervisorSettled(); }, timeout);
}

bool HostLife::waitForResets(size_t count, sim::Nanos timeout) {
  const size_t target = mark_ + count;
  return board_.runUntil(
      [this, target] {
        const auto& r = board_.hostReset().resets();
        return r.total() >= target && r.back().running != sim::kNever && SupervisorSettled();
      },
      timeout);
}

std::vector<std::string> HostLife::violations() { return board_.violations(); }

std::vector<sim::HostDebugLink::Record> NumberedRecords(size_t count, size_t nameLength) {
  std::vector<sim::HostDebugLink::Record> records;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "v" + std::to_string(i);
    while (name.size() < nameLength) name += static_cast<char>('a' + (name.size() % 26));
    records.push_back({name, static_cast<uint32_t>(i * 0x01010101u)});
  }
  return records;
}

void HostBoardTest::SetUp() {
  SerialBoardTest::SetUp();
  life_ = std::make_unique<HostLife>(*board);
  ASSERT_TRUE(life_->waitRunning());
}

void HostBoardTest::TearDown() {
  life_.reset();
  SerialBoardTest::TearDown();
}
