// The one line splitter: every layer that cuts text into lines (the sound
// server's listings, JSON-lines record files) uses it, so a carriage return
// means the same thing everywhere.
//
// A line ends at a line feed; a carriage return directly before that line
// feed belongs to the line end and is dropped. The text after the last line
// feed, when there is any, is a last line without its line feed
// (`terminated` false); a carriage return at its end is kept, since the line
// feed that would make it a line end may never have been written.
//
//   for_each_line(text, [](std::string_view line, bool terminated) { ...; return true; });
//   split_lines("a\r\nb\n\nc")  // {"a", "b", "", "c"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsu::common {

// Calls `visit(line, terminated)` for each line in order until it answers
// false.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line, terminated)) return;
    if (!terminated) return;
    start = end + 1;
  }
}

// Every line, empty ones included.
std::vector<std::string_view> split_lines(std::string_view text);

// A written value kept on its line: each line break (CR, LF or CR LF, and
// the Unicode line and paragraph separators U+2028 and U+2029) becomes one
// space, so that a text or a name cannot open lines of its own.
std::string on_one_line(std::string_view text);

}  // namespace tamsu::common
