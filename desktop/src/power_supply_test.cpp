/*
 * Writes small power supply trees to disk from a table and checks the answer for each. The cases
 * mix texts with and without a final newline and vary the case of the scope, so trimming and
 * comparison are covered along with the choice of battery.
 */
#include "tamsu/desktop/power_supply.hpp"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop {
namespace {

namespace fs = std::filesystem;

// A fake /sys/class/power_supply: supply name -> its files.
using Tree = std::map<std::string, std::map<std::string, std::string>>;

TEST(HasBattery, ReadsThePowerSupplyTree) {
  struct Case {
    const char* name;
    Tree tree;
    bool expected;
  };
  // In "mouse and laptop" the device's battery must be skipped without ending the scan, whichever
  // entry the folder lists first.
  const std::vector<Case> cases = {
      {"laptop battery without scope",
       {{"AC", {{"type", "Mains\n"}}}, {"BAT0", {{"type", "Battery\n"}}}},
       true},
      {"battery with system scope", {{"BAT1", {{"type", "Battery"}, {"scope", "System\n"}}}}, true},
      {"only a mouse",
       {{"hidpp_battery_0", {{"type", "Battery\n"}, {"scope", "Device\n"}}}},
       false},
      {"mouse and laptop",
       {{"hid", {{"type", "Battery"}, {"scope", "device"}}}, {"BAT0", {{"type", "Battery"}}}},
       true},
      {"lower-case type", {{"BAT0", {{"type", "battery\n"}}}}, false},
      {"no type file", {{"BAT0", {{"scope", "System"}}}}, false},
      {"mains only", {{"AC", {{"type", "Mains"}}}}, false},
      {"empty folder", {}, false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, since supplies from an earlier case would change the answer.
    tamsu::testing::TempDir dir("tamsu-power-supply");
    for (const auto& [supply, files] : c.tree) {
      fs::create_directories(dir.path() / supply);
      // The temporary stream closes at the end of its statement, so the content is written out
      // before the folder is read.
      for (const auto& [file, content] : files)
        std::ofstream(dir.path() / supply / file) << content;
    }
    EXPECT_EQ(has_battery(dir.path()), c.expected) << c.name;
  }
  // A folder that does not exist must give false, not an exception.
  EXPECT_FALSE(has_battery("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace tamsu::desktop
