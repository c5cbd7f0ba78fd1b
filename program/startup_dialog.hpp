// The one question start-up asks before any window exists.
#pragma once

#include <optional>
#include <string>

namespace tamsu::program {

enum class ProfileFallbackChoice { UseDefault, Quit };

// Shown when the profile folder the user chose cannot be used and the
// default stands in: a blocking warning with "Use the default folder" (the
// default answer) and "Quit"; closing it is Quit. None without a display.
std::optional<ProfileFallbackChoice> ask_profile_fallback(int* argc, char*** argv,
                                                          const std::string& reason);

}  // namespace tamsu::program
