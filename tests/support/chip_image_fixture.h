// A test on the built chip image (build/chip/supervisor.elf) on an emulated
// Cortex-M0, its peripheral accesses going to a chip of the board's models:
// the image is loaded before each test, which fails when it cannot be.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board_fixture.h"
#include "handler_cycles_image.h"
#include "mcu/chip.h"

class ChipImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      image = std::make_unique<chipimage::ChipImage>(boardtest::BuiltChipImage(), chip);
    } catch (const chipimage::Fault& e) {
      FAIL() << e.what() << " (the chip image is built by: cmake --build --preset chip)";
    }
  }

  sim::Scheduler sched;
  sim::Chip chip{sched};
  std::unique_ptr<chipimage::ChipImage> image;
};
