// Helpers shared by the sources of the transcript library.
#pragma once

#include <string_view>

namespace tamsu::transcript::detail {

bool contains_white_space(std::string_view text);

}  // namespace tamsu::transcript::detail
