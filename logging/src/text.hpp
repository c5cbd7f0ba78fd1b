// Small UTF-8 helpers for host names, file names and library messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamsu::log {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tamsu::log
