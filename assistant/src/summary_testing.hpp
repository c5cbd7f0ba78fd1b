// A test seam of the summary files: called at each step `summary_step`
// names, so a test can put a second writer between a read and its write.
#pragma once

#include <functional>
#include <string_view>

namespace tamsu::assistant::testing {

// Empty: none. Set while no summary is read or written.
void set_summary_step_hook(std::function<void(std::string_view)> hook);

}  // namespace tamsu::assistant::testing
