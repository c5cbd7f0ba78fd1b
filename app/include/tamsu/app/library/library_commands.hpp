// The library's commands: tags, contacts, the listing and search, session
// metadata and tag suggestions, storage statistics and the clearing of raw
// audio. Every row runs on the runtime (its work reads and writes files);
// the bodies are the library's (tamsu/library/).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/library/library.hpp"

namespace tamsu::profile {
class AppState;
}

namespace tamsu::app {

// What the library's rows need from other subsystems, filled by the
// program: whether a session's finalization is running. Unset: never.
struct LibraryServices {
  static constexpr std::string_view state_name = "LibraryServices";
  std::function<bool(std::string_view session_id)> is_finalizing;
};

AppError app_error_from_library(const library::LibraryError& error);

// The library's context over the profile: its clock, the key check and the
// vocabulary splitter.
library::LibraryContext library_context_of(const profile::AppState& state);

std::vector<CommandDef> library_command_rows();

}  // namespace tamsu::app
