#pragma once

#include <functional>
#include <stop_token>

namespace tamsu::runtime {

// Cooperative cancellation: cancel() only asks. The runtime's own waits
// (sleep_for, channel receive and send, blocking results) wake at once with
// ErrorKind::cancelled; other code polls is_cancelled(). Copies share one
// state.
class CancellationToken {
 public:
  // A token that cancel() can fire.
  CancellationToken();
  // A token that never fires; the cheap default for optional arguments.
  static CancellationToken none();

  void cancel() const;
  bool is_cancelled() const;
  bool can_be_cancelled() const;

  // Runs `on_cancel` once when the token fires (at once, on this thread, if
  // it already has). The callback must be quick: it runs on the thread that
  // calls cancel(). Destroying the registration waits for a running callback.
  class Registration {
   public:
    Registration(const CancellationToken& token, std::function<void()> on_cancel);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    std::stop_callback<std::function<void()>> callback_;
  };

 private:
  explicit CancellationToken(std::stop_source source);
  // stop_source's members are non-const although they only touch the shared
  // state, hence mutable.
  mutable std::stop_source source_;
};

}  // namespace tamsu::runtime
