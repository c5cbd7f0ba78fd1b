/*
 * Runs the theme listing, seeding and reading against real folders, links and FIFOs in a temporary
 * directory. The tests lean on one another's rules: listing creates the folder, seeds default.css
 * where that name is free and then reports names without opening the entries, while reading is
 * where an entry's type, size and encoding are checked. Seeds are compared with the text built
 * from one small stylesheet, and read results as a single string that carries both error kind and
 * message.
 */
#include "tamsu/profile/themes.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "test_files.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

// Two rules start with ":root" so that the seed shows which one it took: the search stops at the
// first match and copies up to the next '}', so --bg: #000 must not appear.
constexpr std::string_view kSheet =
    "/* Semantic roles */\n:root {\n  --bg: #fff;\n  --fg: #111;\n}\n"
    ":root[data-theme='dark'] {\n  --bg: #000;\n}\n";

using test_files::read_file;
using test_files::write_file;

// Folds a read into one comparable string: the size on success, otherwise the kind and the text.
// Any kind but Config comes out as "io: ".
std::string outcome(const std::expected<std::string, ThemeError>& read) {
  if (read) return "ok:" + std::to_string(read->size());
  return (read.error().kind == ThemeErrorKind::Config ? "config: " : "io: ") + read.error().text;
}

TEST(Themes, ListingSeedsDefaultFromTheFirstRootRule) {
  testing::TempDir dir;
  const fs::path css = dir.path() / "css";
  auto names = list_css_themes(css, kSheet);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"default"});
  const std::string seeded = read_file(css / "default.css");
  EXPECT_TRUE(seeded.starts_with("/* Tamsu theme override.\n"));
  EXPECT_NE(seeded.find("in Settings → Display. */\n\n/*\n"), std::string::npos);
  EXPECT_TRUE(seeded.ends_with("\n/*\n:root {\n  --bg: #fff;\n  --fg: #111;\n}\n*/\n"));
  struct stat info {};
  ASSERT_EQ(::stat(css.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A file the user changed is never rewritten.
  write_file(css / "default.css", "body{}");
  ASSERT_TRUE(list_css_themes(css, kSheet));
  EXPECT_EQ(read_file(css / "default.css"), "body{}");
  // With no ":root" in the stylesheet the seed falls back to an empty block.
  EXPECT_TRUE(default_theme_text("no rules").ends_with("/*\n:root {\n}\n*/\n"));
}

// The first listing meets a disk with room for a few bytes only: the seed
// it could not write whole is not left to stand for the seed, and a later
// listing, with room, writes it whole. A file-size limit (SIGXFSZ ignored)
// cuts the write as a full disk does, in a child, since the limit is the
// process's.
TEST(Themes, ASeedTheDiskCutShortIsWrittenWholeLater) {
  testing::TempDir dir;
  const fs::path css = dir.path() / "css";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 20 bytes is less than even the first line of the seed (25), so the write cannot finish.
    const rlimit low{20, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(2);
    (void)list_css_themes(css, kSheet);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Seeding happens only while nothing bears the name, so this works only if the failed attempt
  // left no default.css behind.
  ASSERT_TRUE(list_css_themes(css, kSheet));
  EXPECT_EQ(read_file(css / "default.css"), default_theme_text(kSheet));
}

TEST(Themes, ListingTakesOnlyLowerCaseCssNamesInByteOrder) {
  testing::TempDir dir;
  const fs::path css = dir.path() / "css";
  fs::create_directories(css);
  for (const char* name : {"dark.css", "Light.CSS", ".css", "notes.txt", "Zed.css"})
    write_file(css / name, "x");
  fs::create_directory(css / "folder.css");
  auto names = list_css_themes(css, kSheet);
  ASSERT_TRUE(names);
  // 'Z' (0x5A) sorts before 'd' (0x64). "folder" is listed although it is a directory, since only
  // the name is looked at; "default" comes from the seeding.
  EXPECT_EQ(*names, (std::vector<std::string>{"Zed", "dark", "default", "folder"}));
}

TEST(Themes, ListingDoesNotWriteThroughSomethingElseNamedDefault) {
  testing::TempDir dir;
  const fs::path css = dir.path() / "css";
  fs::create_directories(css);
  ASSERT_EQ(::mkfifo((css / "default.css").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "outside.css", css / "linked.css");
  auto names = list_css_themes(css, kSheet);  // would hang writing to the FIFO
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"default", "linked"}));
  EXPECT_FALSE(fs::exists(dir.path() / "outside.css"));
}

TEST(Themes, ReadingTable) {
  testing::TempDir dir;
  const fs::path css = dir.path() / "css";
  fs::create_directories(css);
  write_file(css / "my theme.css", "a{}");
  // Exactly 512 * 1024 = 524288 bytes still reads; one byte more is refused.
  write_file(css / "limit.css", std::string(kThemeSizeLimit, 'a'));
  write_file(css / "over.css", std::string(kThemeSizeLimit + 1, 'a'));
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is invalid.
  write_file(css / "latin1.css", "a{content:'\xe9'}");
  write_file(dir.path() / "secret.txt", "s");
  fs::create_symlink(dir.path() / "secret.txt", css / "link.css");
  fs::create_directory(css / "folder.css");
  ASSERT_EQ(::mkfifo((css / "pipe.css").c_str(), 0600), 0);

  struct Case {
    std::string_view name;
    std::string want;
  };
  // "../secret" is refused for its slash before anything is opened, whereas the link, folder and
  // pipe get as far as the open or the type check after it.
  const Case cases[] = {
      {"my theme", "ok:3"},
      {"limit", "ok:524288"},
      {"over", "config: theme over exceeds 512 KB"},
      {"absent", "config: theme absent not found"},
      {"latin1", "io: read theme: stream did not contain valid UTF-8"},
      {"link", "io: read theme: a theme must be a regular file, not a link"},
      {"folder", "io: read theme: Is a directory"},
      {"pipe", "io: read theme: a theme must be a regular file"},
      {"../secret", "config: invalid theme name ../secret"},
      {"", "config: invalid theme name "},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_css_theme(css, c.name)), c.want) << c.name;
}

}  // namespace
}  // namespace tamsu::profile
