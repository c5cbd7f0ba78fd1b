#include "tamsu/shell/reload_pacing.hpp"

#include <algorithm>

namespace tamsu::shell {

std::chrono::milliseconds ReloadPacing::next_reload(TimePoint now) {
  TimePoint due = now;
  if (reloads_.size() >= static_cast<std::size_t>(kQuickReloads)) {
    due = std::max(now, reloads_.front() + kReloadSpan);
    reloads_.pop_front();
  }
  reloads_.push_back(due);
  // Rounded up, so that a timer of this length never fires early.
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

}  // namespace tamsu::shell
