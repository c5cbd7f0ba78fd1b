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
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/models/first_run.hpp"
#include "tamsu/profile/profile_dir.hpp"

namespace tamsu::app {

// What the first run asks of the models: filled by the program from the
// model subsystem.
class OnboardingPort {
 public:
  virtual ~OnboardingPort() = default;
  // Reads only.
  virtual models::ReadinessFacts readiness() = 0;
  // Sets the models up; the facts as they were before.
  [[nodiscard]] virtual std::expected<models::ReadinessFacts, AppError> apply() = 0;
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
  // What writes into the profile's files now (a finalization, the sealing
  // of the library, a model download), in a sentence; none when nothing
  // does. A move copies the files and would take them half written.
  std::function<std::optional<std::string>()> writers;
  // Unset: the readiness answers "nothing installed" and apply changes
  // nothing.
  std::shared_ptr<OnboardingPort> onboarding;
  const common::Clock* clock = &common::real_clock();
  // Set by a move that was made: the profile's writer gate stays closed
  // while these services live (until the restart), so nothing more is
  // written into the copy the next start no longer uses.
  std::shared_ptr<common::WriterGate::Closed> moved;
};

// The readiness record, compact, keys in their fixed order.
std::string serialize_readiness(const models::ReadinessFacts& facts);

std::vector<CommandDef> profile_command_rows();

}  // namespace tamsu::app
