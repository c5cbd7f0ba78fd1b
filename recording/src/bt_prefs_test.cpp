#include "tamsu/recording/bt_prefs.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
}

// The damaged copies set aside beside the pins file, by name.
std::map<std::string, std::string> kept_aside(const fs::path& file) {
  std::map<std::string, std::string> kept;
  const std::string prefix = file.filename().string() + ".corrupt";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) kept[name] = bt_prefs_text(entry.path());
  }
  return kept;
}

// A damaged file reads as no pins and is kept aside, not overwritten; one
// damaged again later is kept too, beside the first copy. Both went to one
// ".corrupt" name, so the second took the place of the first and the pins
// it held were lost.
TEST(BtPrefs, EveryDamagedFileIsKeptAsideWithItsPins) {
  tamsu::testing::TempDir dir_("tamsu-bt-prefs");
  const fs::path file = bt_prefs_path(dir_.path(), "m");
  const std::vector<std::string> damaged = {R"({"CC_DD":"cvsd",})", R"({"GG_HH":"cvsd")",
                                            "[\"II_JJ\"]"};
  const std::vector<std::string> stems = {"EE_FF", "KK_LL", "MM_NN"};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    std::ofstream(file, std::ios::trunc) << damaged[i];
    EXPECT_TRUE(load_bt_prefs(dir_.path(), "m").empty());
    save_bt_prefs(dir_.path(), "m", stems[i]);
    auto pins = load_bt_prefs(dir_.path(), "m");
    EXPECT_EQ(pins.size(), 1u) << i;
    EXPECT_EQ(pins[stems[i]], "cvsd") << i;
  }
  const std::map<std::string, std::string> kept = kept_aside(file);
  std::vector<std::string> texts;
  for (const auto& [name, text] : kept) {
    EXPECT_TRUE(name.starts_with(file.filename().string() + ".corrupt-")) << name;
    texts.push_back(text);
  }
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = damaged;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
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
    EXPECT_TRUE(kept_aside(file).empty());
    EXPECT_TRUE(bt_prefers_cvsd(dir_.path(), "m", "CC_DD"));
  }
}

}  // namespace
}  // namespace tamsu::recording
