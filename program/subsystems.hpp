// The program's subsystems, one entry each, in the order start-up walks
// them (within one set-up step, entries run in this order).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tamsu/app/profile/profile_commands.hpp"
#include "tamsu/app/subsystem.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/profile_dir.hpp"

namespace tamsu::program {

struct ProgramOptions {
  // The profile start-up resolved; null where only the rows are wanted
  // (tamsu-commands-json).
  std::shared_ptr<profile::AppState> state;
  // The user's environment as start-up read it (never read again behind
  // its back).
  profile::UserEnvironment env;
  // The model catalogue downloads use; null: the compiled one.
  std::shared_ptr<const models::Catalogue> model_catalogue;
  // Rows only one build of the program adds (the window tests' program).
  std::vector<app::CommandDef> extra_rows;
  // The built-in model's worker program instead of the one beside the
  // executable; only the window tests' program sets it.
  std::optional<std::filesystem::path> builtin_worker;
  // The built-in model's verdict passes on a processor alone; only the
  // window tests' program sets it.
  bool builtin_on_cpu = false;
  // The built-in model's worker ends after this long unused instead of
  // 300 s; only the window tests' program sets it.
  std::optional<std::chrono::seconds> builtin_idle{};
  // The phone link's port instead of 7845; only the window tests' program
  // sets it (0 binds any free port, which the log line names).
  std::optional<std::uint16_t> sync_port{};
};

std::vector<app::Subsystem> program_subsystems(const ProgramOptions& options = {});

// The first run's questions about the models, answered by the model
// subsystem's states in `shell`, which must outlive it.
std::shared_ptr<app::OnboardingPort> model_onboarding(app::ShellPort& shell);

// The exit's own parts the subsystems give (the recording's stop); start-up
// adds the rest.
app::ExitServices program_exit_services(app::ShellPort& shell);

}  // namespace tamsu::program
