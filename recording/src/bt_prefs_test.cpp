#include "tamsu/recording/bt_prefs.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

std::string bt_prefs_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BtPrefs, CodecPinsKeepOtherEntriesAndLeaveAPinnedStemAlone) {
  tamsu::testing::TempDir dir_("tamsu-bt-prefs");
  const fs::path file = bt_prefs_path(dir_.path(), "m");
  EXPECT_FALSE(bt_prefers_cvsd(dir_.path(), "m", "AA_BB"));
  save_bt_prefs(dir_.path(), "m", "AA_BB");
  EXPECT_EQ(bt_prefs_text(file), "{\n  \"AA_BB\": \"cvsd\"\n}");
  EXPECT_TRUE(bluez_stem_lookup(dir_.path(), "m", "aa:bb"));
  EXPECT_FALSE(bt_prefers_cvsd(dir_.path(), "other", "AA_BB"));

  const auto before = fs::last_write_time(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  save_bt_prefs(dir_.path(), "m", "AA_BB");
  EXPECT_EQ(fs::last_write_time(file), before);

  std::ofstream(file, std::ios::trunc) << R"({"AA_BB":"msbc","CC_DD":"cvsd"})";
  EXPECT_FALSE(bt_prefers_cvsd(dir_.path(), "m", "AA_BB"));
  save_bt_prefs(dir_.path(), "m", "AA_BB");
  auto pins = load_bt_prefs(dir_.path(), "m");
  EXPECT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins["AA_BB"], "cvsd");
  EXPECT_EQ(pins["CC_DD"], "cvsd");

  // A damaged file reads as no pins and is kept aside, not overwritten.
  std::ofstream(file, std::ios::trunc) << R"({"CC_DD":"cvsd",})";
  EXPECT_TRUE(load_bt_prefs(dir_.path(), "m").empty());
  save_bt_prefs(dir_.path(), "m", "EE_FF");
  EXPECT_EQ(bt_prefs_text(fs::path(file.string() + ".corrupt")), R"({"CC_DD":"cvsd",})");
  EXPECT_EQ(load_bt_prefs(dir_.path(), "m").size(), 1u);
}

// A file whose read fails (EIO, EACCES) is not damaged: a pin saved then is
// not saved, and the file keeps the others where they are read.
TEST(BtPrefs, APinSavedWhileTheFileCannotBeReadLeavesItsPinsInPlace) {
  for (const int error_number : {EIO, EACCES}) {
    SCOPED_TRACE(error_number);
    tamsu::testing::TempDir dir_("tamsu-bt-prefs");
    const fs::path file = bt_prefs_path(dir_.path(), "m");
    const std::string pinned = "{\n  \"CC_DD\": \"cvsd\"\n}";
    std::ofstream(file) << pinned;
    {
      syncsafe::testing::ReadFaults faults(file, error_number);
      save_bt_prefs(dir_.path(), "m", "EE_FF");
      EXPECT_GE(faults.reads_failed(), 1u);
    }
    EXPECT_EQ(bt_prefs_text(file), pinned);
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".corrupt")));
    EXPECT_TRUE(bt_prefers_cvsd(dir_.path(), "m", "CC_DD"));
  }
}

}  // namespace
}  // namespace tamsu::recording
