/*
 * Copies log records into a list through an observer registered for the object's lifetime. One
 * mutex guards the list in the observer and in the readers, so records may arrive on other threads
 * while a test reads.
 */
#include "tamsu/logging/capture.hpp"

#include "log_internal.hpp"

namespace tamsu::log {

Capture::Capture() {
  id_ = add_observer([this](const Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  });
}

// Runs before the members are destroyed, so the observer is unregistered while `mutex_` and
// `records_` still exist.
Capture::~Capture() { remove_observer(id_); }

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

int Capture::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : records_) n += r.message == message ? 1 : 0;
  return n;
}

int Capture::count_containing(std::string_view text) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : records_) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace tamsu::log
