#include "tamsu/common/lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

TEST(Lines, SplitTable) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
    bool last_terminated;  // of the last line, when there is one
  };
  const std::vector<Case> cases = {
      {"", {}, true},
      {"a", {"a"}, false},
      {"a\n", {"a"}, true},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}, false},
      {"\n\n", {"", ""}, true},
      // A CR is part of the line end only with its LF.
      {"a\r", {"a\r"}, false},
      {"a\r\n", {"a"}, true},
      {"a\rb\n", {"a\rb"}, true},
      {"a\r\r\n", {"a\r"}, true},
      {"\r\n", {""}, true},
      {"TSR1 1\nAAAA", {"TSR1 1", "AAAA"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(split_lines(c.text), c.lines);
    std::vector<std::string_view> visited;
    bool last_terminated = true;
    for_each_line(c.text, [&](std::string_view line, bool terminated) {
      visited.push_back(line);
      last_terminated = terminated;
      return true;
    });
    EXPECT_EQ(visited, c.lines);
    EXPECT_EQ(last_terminated, c.last_terminated);
  }
}

TEST(Lines, OnOneLineTable) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a\nb", "a b"},
      {"a\r\nb\rc", "a b c"},
      {"a\u2028b\u2029c", "a b c"},
      // Other characters of the same lead bytes stay as they are.
      {"a\u2026b\u2027c\u202Ad", "a\u2026b\u2027c\u202Ad"},
      {"\u2028", " "},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(on_one_line(text), expected) << text;
  }
}

TEST(Lines, VisitStopsWhenAsked) {
  std::vector<std::string_view> visited;
  for_each_line("a\nb\nc\n", [&](std::string_view line, bool) {
    visited.push_back(line);
    return line != "b";
  });
  EXPECT_EQ(visited, (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace tamsu::common
