// The one active recording as the sleep watch sees and drives it.
#pragma once

#include <memory>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/desktop/sleep_reaction.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"

namespace tamsu::app {

class ActiveRecordingTarget final : public desktop::SleepWatchTarget {
 public:
  ActiveRecordingTarget(profile::AppState& state, recording::ActiveRecordingHandle& handle,
                        common::Sleeper& sleeper = common::real_sleeper())
      : state_(state), handle_(handle), sleeper_(sleeper) {}
  std::optional<desktop::SleepWatchSnapshot> snapshot() override;
  void settle_start() override;
  std::expected<void, std::string> pause() override;
  std::expected<void, std::string> resume() override;
  std::expected<void, std::string> mark_post_sleep_segment(const std::string& session_id) override;

 private:
  profile::AppState& state_;
  recording::ActiveRecordingHandle& handle_;
  common::Sleeper& sleeper_;
};

// The target over the shell's profile state and recording handle; none
// while either is missing.
std::unique_ptr<desktop::SleepWatchTarget> recording_sleep_target(ShellPort& shell);

}  // namespace tamsu::app
