#include "tamsu/recording/bt_prefs.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tamsu::recording
