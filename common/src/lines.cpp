#include "tamsu/common/lines.hpp"

namespace tamsu::common {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line, bool) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

std::string on_one_line(std::string_view text) {
  // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR in UTF-8: line
  // ends to many readers (a JavaScript pattern's "." stops at them, editors
  // break the line there), so a value holding one reads as two lines.
  constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      out.push_back(' ');
      i += kLineSeparator.size() - 1;
      continue;
    }
    out.push_back(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
  }
  return out;
}

}  // namespace tamsu::common
