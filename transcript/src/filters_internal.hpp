// The filler clean-ups with the final capitalisation optional: the Markdown
// renderer joins a segment into a running sentence without the capital the
// clean-up would give a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace tamsu::transcript::detail {

std::string strip_leading_fillers(std::string_view text, bool capitalise);
std::string strip_filler_words(std::string_view text, bool capitalise);

}  // namespace tamsu::transcript::detail
