#include "sensor_device.h"

#include <cstdio>

namespace sim {

SensorDevice::SensorDevice(Scheduler& scheduler, std::string name)
    : BoardPart(name), sched_(scheduler), log_(scheduler, name) {}

void SensorDevice::attachTo(const PartSite& site) {
  site.attach(*this, name());
  if (site.i2cBus != nullptr) setBus(*site.i2cBus);
}

void SensorDevice::setPresent(bool present) {
  present_ = present;
  if (present) vanishAfter_ = -1;
  if (!present) answering_ = false;
}

void SensorDevice::setHoldingBus(bool hold) {
  holding_ = hold;
  if (bus_ != nullptr) bus_->setHeldLow(hold);
}

bool SensorDevice::countByte() {
  if (vanishAfter_ < 0) return true;
  if (vanishAfter_ == 0) {
    vanishAfter_ = -1;
    present_ = false;
    answering_ = false;
    return false;
  }
  --vanishAfter_;
  return true;
}

bool SensorDevice::onAddress(bool read, bool /*repeatedStart*/) {
  answering_ = false;
  if (!countByte() || !present_) return false;
  if (failNext_ > 0) {
    --failNext_;
    return false;
  }
  answering_ = true;
  expectPointer_ = !read;
  ++transactions_;
  beginTransaction(read);
  return true;
}

bool SensorDevice::onWrite(uint8_t byte) {
  if (!answering_ || !countByte()) return false;
  if (expectPointer_) {
    expectPointer_ = false;
    pointer_ = byte;
    return true;
  }
  return writeData(byte);
}

uint8_t SensorDevice::onRead() {
  if (!answering_ || !countByte()) return 0xFF;  // nobody drives SDA: the pull-up reads 1s
  return readData();
}

void SensorDevice::onStop() {
  if (answering_) endTransaction();
  answering_ = false;
}

void SensorDevice::onAbandoned() {
  if (answering_) endTransaction();
  answering_ = false;
}

void SensorDevice::recordWrite(uint8_t reg, uint16_t value, bool expected) {
  writes_.push_back({sched_.now(), reg, value});
  if (expected) return;
  char what[80];
  std::snprintf(what, sizeof what, "write of 0x%X to register 0x%02X, which the firmware's set-up does not make", value,
                reg);
  log_.record(what);
}

bool SensorDevice::setRegisters(uint8_t reg, const std::vector<uint8_t>& bytes) {
  if (reg + bytes.size() > registerCount()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) chosen_[static_cast<uint8_t>(reg + i)] = bytes[i];
  return true;
}

uint8_t SensorDevice::chosenOr(uint8_t reg, uint8_t own) const {
  auto it = chosen_.find(reg);
  return it != chosen_.end() ? it->second : own;
}

}  // namespace sim
