#include "tamsu/syncsafe/write_faults.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "fault_hook.hpp"

namespace tamsu::syncsafe::testing {

class WriteFaults::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path under, std::size_t fail_at)
      : under_(std::move(under)), fail_at_(fail_at) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    const std::string& root = under_.native();
    const std::string& text = path.native();
    if (text.compare(0, root.size(), root) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    ++steps_;
    if (step == detail::FileStep::UnsyncedWrite) unsynced_.push_back(path);
    if (steps_ < fail_at_) return std::nullopt;
    if (steps_ == fail_at_) failed_ = path;
    // Not one of the transient kinds, so no retry hides it.
    return IoError::with_message(IoErrorKind::Other, "injected write fault", path);
  }

  mutable std::mutex mutex_;
  std::filesystem::path under_;
  std::size_t fail_at_;
  std::size_t steps_ = 0;
  std::optional<std::filesystem::path> failed_;
  std::vector<std::filesystem::path> unsynced_;
};

WriteFaults::WriteFaults(std::filesystem::path under, std::size_t fail_at)
    : injector_(std::make_unique<Injector>(std::move(under), fail_at)) {
  detail::install_fault_injector(injector_.get());
}

WriteFaults::~WriteFaults() { detail::install_fault_injector(nullptr); }

bool WriteFaults::fired() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->failed_.has_value();
}

std::size_t WriteFaults::steps() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->steps_;
}

std::optional<std::filesystem::path> WriteFaults::failed_path() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->failed_;
}

std::vector<std::filesystem::path> WriteFaults::unsynced_writes() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->unsynced_;
}

}  // namespace tamsu::syncsafe::testing
