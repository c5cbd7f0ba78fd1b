// The commands of the profile's place and of the first run: where the
// profile lives (`bootstrap_status`, `env_profile_dir`, `bootstrap_set`,
// `probe_profile_dir`), moving or switching it (`move_profile`,
// `switch_profile`, both followed by a restart), opening its folders, the
// terms and consent records, the user's theme files and the onboarding
// steps. The file work is the profile library's; these rows adapt it.
//
// What the rows need besides the profile state is registered at start-up
// as "ProfileServices"; tests fill it with fakes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/subsystem.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/profile/profile_dir.hpp"

namespace tamsu::app {

inline constexpr std::string_view kStreamingSpeechModelId =
    "nemotron-speech-streaming-en-0.6b-560ms-int8";
inline constexpr std::string_view kBuiltinModelId = "gemma-4-e4b-it-q4";

// What the first run asks of the models: filled by the model subsystem.
struct ReadinessFacts {
  bool builtin_can_run = false;
  bool builtin_installed = false;
  bool speech_installed = false;
};

class OnboardingPort {
 public:
  virtual ~OnboardingPort() = default;
  virtual ReadinessFacts readiness(const std::filesystem::path& profile_dir) = 0;
  // Queued and not failed.
  virtual bool in_download_queue(std::string_view model_id) = 0;
  // `kind` is "asr" or "llm"; the queue's own error is passed on.
  [[nodiscard]] virtual std::expected<void, AppError> enqueue(std::string_view kind,
                                                              std::string_view model_id) = 0;
};

struct ProfileServices {
  static constexpr std::string_view state_name = "ProfileServices";
  profile::UserEnvironment env;
  std::shared_ptr<Restarter> restarter;
  // The interface's built-in style sheet, whose first ":root" rule seeds
  // `default.css`.
  std::function<std::string()> builtin_stylesheet;
  // Why the profile cannot be moved or switched now (a recording runs);
  // none when it can.
  std::function<std::optional<std::string>()> busy;
  // Unset: the readiness answers "nothing installed" and apply queues
  // nothing.
  std::shared_ptr<OnboardingPort> onboarding;
  const common::Clock* clock = &common::real_clock();
};

// The readiness record, compact, keys in their fixed order.
std::string serialize_readiness(const ReadinessFacts& facts, const std::filesystem::path& profile);

std::vector<CommandDef> profile_command_rows();

}  // namespace tamsu::app
