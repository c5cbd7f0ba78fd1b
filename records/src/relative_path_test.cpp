/*
 * Pins down both path checks and the chunk folder name. The joining cases run from a table that
 * pairs each input with its expected path or a refusal, while the link cases build a real folder
 * tree, because join_relative_path consults the disk. The narrow form is tested on text alone.
 */
#include "tamsu/records/relative_path.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

namespace fs = std::filesystem;

// The table holds inputs that the narrow form would refuse, such as doubled slashes, ".../a b" and
// a stray \xff byte, which comes out as the three bytes of U+FFFD.
TEST(RelativePath, JoinsPlainComponentsOnly) {
  struct Case {
    const char* base;
    std::string text;
    const char* joined;  // nullptr when refused
  };
  const Case cases[] = {
      {"/s/abc", "chunks/0001/mic.wav", "/s/abc/chunks/0001/mic.wav"},
      {"/s/abc", "chunks\\0001\\mic.wav", "/s/abc/chunks/0001/mic.wav"},
      {"/s/abc", "./a//b/", "/s/abc/a/b"},
      {"/s/abc", "", "/s/abc"},
      {"/s/abc/", "a", "/s/abc/a"},
      {"", "a/b", "a/b"},
      {"/s/abc", ".../a b", "/s/abc/.../a b"},
      {"/s/abc", "a/\xff.wav", "/s/abc/a/\xEF\xBF\xBD.wav"},
      {"/s/abc", "../../etc/x", nullptr},
      {"/s/abc", "chunks/../../x", nullptr},
      {"/s/abc", "a\\..\\..\\x", nullptr},
      {"/s/abc", "/etc/passwd", nullptr},
      {"/s/abc", "\\tmp\\x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto joined = join_relative_path(c.base, c.text);
    if (!c.joined) {
      ASSERT_FALSE(joined);
      // The refusal quotes the input with its separators unchanged, so its first two characters
      // must turn up in the message, backslash included.
      EXPECT_NE(joined.error().message.find(c.text.substr(0, 2)), std::string::npos);
      continue;
    }
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(joined->string(), c.joined);
  }
}

TEST(RelativePath, RefusesASymlinkLeadingOut) {
  tamsu::testing::TempDir dir("tamsu-relpath");
  const fs::path root = dir.path();
  fs::create_directories(root / "session" / "chunks");
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "secret") << "x";
  // One link stands for a folder and one for a file, so a link is met both halfway along a path
  // and as its last component.
  fs::create_directory_symlink(root / "outside", root / "session" / "chunks" / "0001");
  fs::create_symlink(root / "outside" / "secret", root / "session" / "notes.md");

  for (const char* text : {"chunks/0001/secret", "chunks/0001", "notes.md"}) {
    auto joined = join_relative_path(root / "session", text);
    ASSERT_FALSE(joined) << text;
    EXPECT_EQ(joined.error().message,
              std::string("relative path passes through a symbolic link: ") + text);
  }
  // "0002" does not exist, so lstat fails there and the rest is joined without further lookups; a
  // path that is yet to be created must be accepted.
  auto missing = join_relative_path(root / "session", "chunks/0002/mic.wav");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, root / "session" / "chunks" / "0002" / "mic.wav");
  // remove_all deletes links without following them.
  fs::remove_all(root);
}

TEST(RelativePath, ChunkFoldersArePaddedToFourDigits) {
  EXPECT_EQ(chunk_dir_path("/s", 1), fs::path("/s/chunks/0001"));
  EXPECT_EQ(chunk_dir_path("/s", 12345), fs::path("/s/chunks/12345"));
}

TEST(RelativePath, PhonePathsAreSafeOnlyInTheNarrowForm) {
  // The limit counts one component, not the whole path: 64 characters after "a/" pass and 65 fail.
  const std::string longest(64, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"chunks/0001/mic.wav", true},
      {"a", true},
      {"a/" + longest, true},
      {"a/" + longest + "a", false},
      {"", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"..", false},
      {".", false},
      {"a/../b", false},
      {".a", false},
      {"a b", false},
      {"a\\b", false},
      {"-a", false},
      {"a/\xc3\xa9", false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_relative_path(text), safe) << text;
}

}  // namespace
}  // namespace tamsu::records
