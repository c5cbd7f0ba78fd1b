// A test seam of the library index: called after a build read its rows and
// before it stores them, so a test can hold a build while it edits.
#pragma once

#include <functional>

namespace tamsu::library::testing {

// Empty: none. Set while no listing runs.
void set_index_build_hook(std::function<void()> hook);

}  // namespace tamsu::library::testing
