/*
 * Pins the text of the build record and the rules that turn a session id into a folder under the
 * sessions root. An accepted id becomes root / id, while a refused one gives a config error that
 * echoes it, cut short when it is long.
 */
#include "tamsu/app/session_ids.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

TEST(BuildInfo, FixedRecordInMemberOrder) {
  std::string first = build_info().text;
  EXPECT_EQ(first, build_info().text);
  EXPECT_TRUE(first.starts_with(R"({"version":"1.3.7","sha":")")) << first;
  EXPECT_TRUE(first.ends_with(R"(","tagged":true})")) << first;
  // The searched text is itself 7 characters long, so adding 7 lands on the first character of the
  // hash.
  std::string sha = first.substr(first.find(R"("sha":")") + 7, 7);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
}

TEST(SessionIds, OnlyPlainNamesUnderTheSessionsFolder) {
  // 255 bytes is the longest id accepted; the list below refuses 256.
  for (std::string id :
       std::vector<std::string>{"2024-05-01_10-00-00", "a", "A.b_c-9", std::string(255, 'x')}) {
    auto path = session_folder_path("/p/sessions", id);
    ASSERT_TRUE(path.has_value()) << id;
    EXPECT_EQ(*path, fs::path("/p/sessions") / id);
  }
  // The last id is built with its length, 3, to keep the NUL inside; read as a C string it would
  // be "a", which is valid.
  for (std::string id :
       std::vector<std::string>{"", ".", "..", ".hidden", "a/b", "../x", "a\\b", "/etc", "a b", "é",
                                std::string(256, 'x'), std::string("a\0b", 3)}) {
    auto path = session_folder_path("/p/sessions", id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_EQ(path.error(), AppError::config("invalid session id: " + echo_argument(id)));
  }
  // A long id is echoed as its start and its size.
  EXPECT_EQ(session_folder_path("/p/sessions", std::string(256, 'x')).error().text,
            "invalid session id: " + std::string(120, 'x') + "… (256 bytes)");
  // The user reads what was given, never a name made of its last part.
  EXPECT_EQ(friendly_message(session_folder_path("/p/sessions", "/etc/passwd").error()),
            "invalid session id: /etc/passwd");
  // The slash and 1048576 letters make 1048577 bytes, of which the first 120 are echoed: the slash
  // and 119 letters.
  EXPECT_EQ(
      friendly_message(session_folder_path("/p/sessions", "/" + std::string(1 << 20, 'x')).error()),
      "invalid session id: /" + std::string(119, 'x') + "… (1048577 bytes)");
}

TEST(SessionIds, SessionFoldersOfTheProfileOnlyForValidIds) {
  EXPECT_EQ(session_dir_for_id("/profile", "2026-05-01_1200"),
            fs::path("/profile/sessions/2026-05-01_1200"));
  // An id is judged whole: a valid last part after a path does not rescue it.
  for (const char* id :
       {"x/2026-05-01_1200/", "../../2026-05-01_1200", "", ".", "..", "/", "a/.."}) {
    auto dir = session_dir_for_id("/profile", id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error(), AppError::config(std::string("invalid session id: ") + id));
  }
}

}  // namespace
}  // namespace tamsu::app
