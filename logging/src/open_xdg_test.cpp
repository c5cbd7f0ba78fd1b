/*
 * Points PATH at a folder of the test's own, so that open_with_xdg finds a small script, or
 * nothing, in place of the desktop's opener. The script writes its arguments to a file, and the
 * test polls for that file because the launch does not wait for the child. PATH belongs to the
 * whole process, so the fixture puts the old value back after each test.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/init.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::log {
namespace {

using namespace std::chrono_literals;

class OpenWithXdg : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = ::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  tamsu::testing::TempDir temp_{"tamsu-xdg"};
  std::filesystem::path dir_ = temp_.path();
  std::string old_path_;
};

TEST_F(OpenWithXdg, StartsTheOpenerWithThePathAsOneArgument) {
  std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directory(bin);
  std::filesystem::path out = dir_ / "args";
  {
    std::ofstream script(bin / "xdg-open");
    // The script sets its own PATH because the inherited one holds nothing but the script, and mv
    // would not be found. Writing to ".tmp" and renaming means the polling test cannot read a
    // half-written file.
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s|%s' \"$#\" \"$1\" > '" << out.string()
           << ".tmp' && mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);

  // A shell would split this name at the spaces and the semicolon; the "1" before the bar shows
  // that it arrived as one argument.
  std::filesystem::path target = dir_ / "my logs; rm -rf x";
  auto result = open_with_xdg(target);
  ASSERT_TRUE(result.has_value()) << result.error().display();

  // Waits at most about five seconds, 500 rounds of 10 ms. If the file is still missing, the text
  // read is empty and the comparison fails.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "1|" + target.string());
}

TEST_F(OpenWithXdg, MissingOpenerIsAnError) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto result = open_with_xdg(dir_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, common::ChildErrorKind::NotFound);
  EXPECT_EQ(result.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tamsu::log
