// Board scenario harness for GoogleTest: a fresh board per test, powered on.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "board.h"

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { board = std::make_unique<sim::Board>(); }
  void TearDown() override { board.reset(); }

  // Runs `seconds` of virtual time.
  void runSeconds(double seconds) { board->runFor(static_cast<sim::Nanos>(seconds * 1e9)); }
  void runMs(uint64_t ms) { board->runFor(ms * sim::kMilli); }

  std::unique_ptr<sim::Board> board;
};
