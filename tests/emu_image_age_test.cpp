// The tests that run the chip image refuse an image that the chip build made
// before the firmware's latest change: a source tree and an image in a
// scratch directory, their times set by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "board_fixture.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const char* const kImage = "build/chip/supervisor.elf";  // in the scratch tree, as the chip build lays it out

class ImageAge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    for (const char* f : {"firmware/core/main_wdg.cpp", "firmware/store/I2CBB.h", "firmware/platform/chip/stm32f058.ld",
                          "firmware/platform/sim/sim_entry.cpp", "firmware/CMakeLists.txt", kImage}) {
      put(f, now - std::chrono::hours(2));
    }
    put(kImage, now - std::chrono::hours(1));
  }

  void put(const std::string& file, fs::file_time_type when) {
    const fs::path p = fs::path(dir.path()) / file;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::last_write_time(p, when);
  }
  std::string image() const { return dir.path() + "/" + kImage; }
  std::string outdated() const { return boardtest::ChipImageOutdated(image(), dir.path()); }

  boardtest::ScratchDir dir{"image-age"};
  const fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(ImageAge, AnImageNewerThanEverySourceIsTaken) { EXPECT_EQ(outdated(), ""); }

TEST_F(ImageAge, AChangeToAChipSourceAfterTheBuildIsNamed) {
  for (const char* file : {"firmware/core/main_wdg.cpp", "firmware/store/I2CBB.h",
                           "firmware/platform/chip/stm32f058.ld", "firmware/monitoring/New.cpp"}) {
    SetUp();
    put(file, now);
    const std::string why = outdated();
    EXPECT_NE(why.find("is older than " + (fs::path(dir.path()) / file).string()), std::string::npos)
        << file << ": " << why;
    EXPECT_NE(why.find("cmake --build --preset chip"), std::string::npos) << why;
  }
}

// The host's own glue and the build files do not go into the image, and a
// change to them does not relink it.
TEST_F(ImageAge, ChangesOutsideTheChipSourcesDoNotCount) {
  put("firmware/platform/sim/sim_entry.cpp", now);
  put("firmware/CMakeLists.txt", now);
  put("tests/core_startup_test.cpp", now);
  EXPECT_EQ(outdated(), "");
}

TEST_F(ImageAge, AMissingImageIsNamed) {
  fs::remove(image());
  EXPECT_NE(outdated().find("no chip image at " + image()), std::string::npos) << outdated();
}

}  // namespace
