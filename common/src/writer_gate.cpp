/*
 * Lets in either any number of writers or one closer, never both at once. enter and close hand out
 * move-only style tokens whose destructors undo the entry or the closing, so the gate must outlive
 * them. Every look at the shared state is made under mutex_.
 */
#include "tamsu/common/writer_gate.hpp"

#include <utility>

namespace tamsu::common {

// The source is left with a null gate, so only the last holder calls leave.
WriterGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), id_(other.id_) {}

WriterGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave(id_);
}

WriterGate::Closed::Closed(Closed&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

WriterGate::Closed::~Closed() {
  if (gate_ != nullptr) gate_->open();
}

std::expected<WriterGate::Pass, std::string> WriterGate::enter(std::string what) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(std::string(kClosedText));
  const std::uint64_t id = next_++;
  writers_.emplace(id, std::move(what));
  return Pass(this, id);
}

std::expected<WriterGate::Closed, std::string> WriterGate::close(
    const std::function<std::optional<std::string>()>& others) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(std::string(kClosedText));
  if (!writers_.empty()) return std::unexpected(writers_.begin()->second);
  // Asked with mutex_ still held, so no writer can enter between its answer and closed_ being set.
  if (others) {
    if (std::optional<std::string> why = others()) return std::unexpected(std::move(*why));
  }
  closed_ = true;
  return Closed(this);
}

std::optional<std::string> WriterGate::first_writer() const {
  std::lock_guard lock(mutex_);
  if (writers_.empty()) return std::nullopt;
  return writers_.begin()->second;
}

void WriterGate::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  writers_.erase(id);
}

void WriterGate::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

WriterGate& profile_writer_gate() {
  static WriterGate gate;
  return gate;
}

}  // namespace tamsu::common
