// The parts of names the library reads: a temporary sibling's, shared by
// the test of a name and the clean-up of what dead writers left.
#pragma once

#include <optional>
#include <string_view>

namespace tamsu::syncsafe::detail {

// One or more ASCII digits, nothing else.
bool all_digits(std::string_view text);

// The process id's digits of "{name}.tmp.{pid}.{n}" (or "tmp.{pid}.{n}"),
// none for any other name.
std::optional<std::string_view> temp_sibling_pid_digits(std::string_view name);

}  // namespace tamsu::syncsafe::detail
