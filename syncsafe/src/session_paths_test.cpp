/*
 * Runs tables of paths and names through the folder lookup, the conflict-copy test and the session
 * id rule. Each folder test builds its own SessionRoots instead of using the process-wide one, so
 * a root added in one test cannot change the result of another. The failure messages carry the
 * path or name, which tells which row broke.
 */
#include "tamsu/syncsafe/session_paths.hpp"

#include <gtest/gtest.h>

namespace tamsu::syncsafe {
namespace {

struct Case {
  const char* path;
  const char* folder;  // nullptr: not in a session
  const char* relative;
};

void expect_cases(const SessionRoots& roots, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const auto found = roots.folder_of(c.path);
    if (c.folder == nullptr) {
      // The message is evaluated only when the expectation fails, which is when found holds a
      // value, so reading found->folder is valid there.
      EXPECT_FALSE(found.has_value()) << c.path << " gave " << found->folder;
      continue;
    }
    // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the
    // calling test goes on.
    ASSERT_TRUE(found.has_value()) << c.path;
    EXPECT_EQ(found->folder, c.folder) << c.path;
    EXPECT_EQ(found->relative, c.relative) << c.path;
  }
}

TEST(SessionFolderOf, UnderTheRegisteredRoot) {
  SessionRoots roots;
  roots.add("/p/sessions");
  roots.add("/p/sessions/");  // the same root again
  // The rows stand on both sides of each limit. A path needs two components below the root, so the
  // session folder alone gives nothing. ".x.importing" is let through, while ".hidden" and a bare
  // ".importing" are not. Bytes that are not UTF-8 are refused in the session's name as well as
  // below it, and a second "sessions" under the root stays in the relative part.
  expect_cases(
      roots,
      {
          {"/p/sessions/20240101-1000/chunks/3/mic.wav", "/p/sessions/20240101-1000",
           "chunks/3/mic.wav"},
          {"/p/sessions/20240101-1000", nullptr, nullptr},
          {"/p/sessions", nullptr, nullptr},
          {"/p/sessions/.x.importing/manifest.json", "/p/sessions/.x.importing", "manifest.json"},
          {"/p/sessions/.hidden/manifest.json", nullptr, nullptr},
          {"/p/sessions/.importing/a", nullptr, nullptr},
          {"/p/sessions/abc/../def/file", nullptr, nullptr},
          {"/p/sessions//abc/./file", "/p/sessions/abc", "file"},
          {"/p/sessionsX/abc/file", nullptr, nullptr},
          {"/p/sync.phone1.inbox/sessions/abc/file", nullptr, nullptr},
          {"/p/sessions/abc/sessions/def/file", "/p/sessions/abc", "sessions/def/file"},
          {"/p/sessions/abc/bad\xff/file", nullptr, nullptr},
          {"/p/sessions/ab\xc3/file", nullptr, nullptr},
      });
}

TEST(SessionFolderOf, ARegisteredRootRulesOutEveryOtherSessionsFolder) {
  SessionRoots roots;
  // Without this root the fallback would answer: the next test finds a session for the same
  // "/q/other/sessions/abc/file".
  roots.add("/p/sessions");
  // A user's own folder that happens to be called "sessions".
  expect_cases(roots, {
                          {"/q/other/sessions/abc/file", nullptr, nullptr},
                          {"/home/u/Documents/sessions/notes/todo.txt", nullptr, nullptr},
                      });
}

TEST(SessionFolderOf, WithoutARegisteredRootTheLastSessionsComponentServes) {
  SessionRoots roots;
  // In the third row the last "sessions" has just one component after it, so the earlier one
  // serves. "sync..inbox" has 11 characters, one too few for a staging folder, so the path below
  // it is accepted.
  expect_cases(roots,
               {
                   {"/q/other/sessions/abc/file", "/q/other/sessions/abc", "file"},
                   {"/q/sessions/a/sessions/b/file", "/q/sessions/a/sessions/b", "file"},
                   {"/q/sessions/a/sessions/b", "/q/sessions/a", "sessions/b"},
                   {"/p/sync.phone1.inbox/sessions/abc/file", nullptr, nullptr},
                   {"/p/sync..inbox/sessions/abc/file", "/p/sync..inbox/sessions/abc", "file"},
                   {"sessions/abc/file", "sessions/abc", "file"},
                   {"sessions/abc", nullptr, nullptr},
                   {"/q/sessions/.hidden/x", nullptr, nullptr},
               });
}

TEST(SessionFolderOf, TheLongestRegisteredRootWins) {
  SessionRoots roots;
  roots.add("/p/sessions");
  // The first path lies under both roots and the longer one decides, which makes x the session and
  // not abc. The second lies under the shorter root only.
  roots.add("/p/sessions/abc");
  expect_cases(roots, {
                          {"/p/sessions/abc/x/y", "/p/sessions/abc/x", "y"},
                          {"/p/sessions/def/y", "/p/sessions/def", "y"},
                      });
}

TEST(IsConflictCopyOf, RecognisesTheNamesSyncToolsGive) {
  struct Conflict {
    const char* candidate;
    const char* base;
    bool copy;
  };
  // Many rows come in pairs around a limit: " 1" against " 2", "(0)" against "(1)", and a tag of
  // 15 letters against one of 16. "key.json.sync-conflict-x" is refused because the base name's
  // extension has to come last, and "[conflict]" because the match is case-sensitive.
  const Conflict cases[] = {
      {"key.json", "key.json", false},
      {"key 1.json", "key.json", false},
      {"key 2.json", "key.json", true},
      {"key 10.json", "key.json", true},
      {"key 02.json", "key.json", false},
      {"key 12345.json", "key.json", false},
      {"key (0).json", "key.json", false},
      {"key (01).json", "key.json", false},
      {"key (1).json", "key.json", true},
      {"key (12).json", "key.json", true},
      {"key-.json", "key.json", false},
      {"key--A.json", "key.json", false},
      {"key-A.json", "key.json", true},
      {"key-OFFICE-PC.json", "key.json", true},
      {"key-ABCDEFGHIJKLMNO.json", "key.json", true},
      {"key-ABCDEFGHIJKLMNOP.json", "key.json", false},
      {"key.json.sync-conflict-x", "key.json", false},
      {"key.sync-conflict-.json", "key.json", true},
      {"key.sync-conflict-20240101-101500-ABC1234.json", "key.json", true},
      {"key (laptop's conflicted copy 2024-01-01).json", "key.json", true},
      {"key (laptop's copy).json", "key.json", false},
      {"key[Conflict].json", "key.json", true},
      {"key[conflict].json", "key.json", false},
      {"key 2.txt", "key.json", false},
      {"other 2.json", "key.json", false},
      {"notes (3)", "notes", true},
      {"notes", "notes", false},
  };
  for (const Conflict& c : cases) {
    EXPECT_EQ(is_conflict_copy_of(c.candidate, c.base), c.copy) << c.candidate;
  }
}

TEST(SessionIdRule, OnePlainNameUnderTheRoot) {
  // Both strings need names of their own, since the string_views in the lists below only point
  // into them. 255 is the longest length accepted.
  const std::string long_ok(255, 'a');
  const std::string too_long(256, 'a');
  // The accented name is valid UTF-8 and still refused, as the rule admits ASCII letters and
  // digits only.
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", ".hidden", "a/b", "a b",
                                                            "caf\xc3\xa9", too_long})
    EXPECT_FALSE(is_valid_session_id(bad)) << bad;
  // Two dots inside a name do no harm; only a leading dot is refused.
  for (std::string_view good : std::vector<std::string_view>{"a..b", "x_1-2.y", long_ok})
    EXPECT_TRUE(is_valid_session_id(good)) << good;
}

}  // namespace
}  // namespace tamsu::syncsafe
