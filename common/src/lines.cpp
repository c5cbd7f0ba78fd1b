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

}  // namespace tamsu::common
