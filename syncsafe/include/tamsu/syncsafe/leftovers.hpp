// What a writer killed between its temporary sibling and the rename leaves:
// "{name}.tmp.{pid}.{n}" beside the file it was replacing. Such a file is
// removed once its writer is known to be gone, never while a running
// process (this one, or another copy of the program on the same profile)
// may still rename it into place.
//
//   const std::uint64_t removed =
//       syncsafe::remove_dead_temp_siblings(profile / "sessions", common::real_clock());
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tamsu/common/clock.hpp"

namespace tamsu::syncsafe {

// A temporary sibling's writer quiet this long, and gone, is dead: long
// enough that a copy of the file a file-sync tool brings from another
// machine, whose writer's process id means nothing here, is not taken from
// under a rename there.
inline constexpr std::chrono::seconds kTempSiblingQuiet{60};

// The writer's process id in a name temp_sibling_path made (a final
// ".tmp.{pid}.{n}" of digits after a name); none for any other name,
// a file-sync tool's temporary ones and plain "*.tmp" included.
std::optional<pid_t> temp_sibling_writer(std::string_view name);

// Whether the regular file at `path` (not a link) is a temporary sibling
// whose writer has gone: unchanged for kTempSiblingQuiet by `clock`, and
// no process has the writer's id, or the one that has it started after
// the file last changed (the id was given again). A file that cannot be
// examined is kept.
bool is_dead_temp_sibling(const std::filesystem::path& path, const common::Clock& clock);

// Removes the dead temporary siblings in `folder` and, with `beneath`, in
// every folder under it (never through a link); each removal is logged.
// How many went.
std::uint64_t remove_dead_temp_siblings(const std::filesystem::path& folder,
                                        const common::Clock& clock, bool beneath = true);

}  // namespace tamsu::syncsafe
