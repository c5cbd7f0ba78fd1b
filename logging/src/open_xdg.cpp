#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::log {

std::expected<void, common::ChildError> open_with_xdg(const std::filesystem::path& path) {
  // The path is one argument of its own, never parsed by a shell. The opener
  // (and the browser it may become) is the desktop's, not ours: it outlives
  // this process, and nothing here waits for it.
  common::ChildCommand command{.program = "xdg-open", .args = {path.string()}};
  command.stdout_mode = common::ChildStream::Inherit;
  command.stderr_mode = common::ChildStream::Inherit;
  return common::launch_detached(command);
}

}  // namespace tamsu::log
