// What the program was built from, fixed when it was built: the version the
// interface, the update check and the log show, and the commit id.
// In library tamsu_build_info, which only the program and the command layer
// link, so a new commit relinks those and nothing else.
#pragma once

#include <string_view>

namespace tamsu::common {

// "1.3.7": the project's version as CMake knows it (PROJECT_VERSION).
std::string_view program_version();

// The short id (7 lower-case hex characters) of the commit the program was
// built from, read when it was built, not when the build was configured;
// "0000000" outside a git checkout.
std::string_view build_commit();

// Whether the build is of a tagged (released) revision.
bool build_tagged();

}  // namespace tamsu::common
